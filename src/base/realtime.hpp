#pragma once
// Real-time scheduling for a thread that keeps an audio clock, asked for as the desktop sound server's audio
// clients do: SCHED_RR directly where RLIMIT_RTPRIO allows it, else through a broker that the program hands in
// (RealtimeKit over D-Bus). Without either the thread runs on as it was, told once in the log at most.
#include <sys/types.h>

#include <functional>

#include "base/error.hpp"

namespace tesk {

// Asks the broker to make the thread `tid` of this process real-time at `priority`.
using RealtimeBroker = std::function<Error(pid_t tid, int priority)>;

// For the calling thread; true when it now runs real-time.
bool makeThreadRealtime(const RealtimeBroker& broker);

}  // namespace tesk
