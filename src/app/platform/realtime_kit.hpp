#pragma once
// RealtimeKit on the system bus, which grants real-time scheduling to the threads of desktop programs that may
// not take it themselves, as sound servers' clients ask it.
#include <sys/types.h>

#include "base/error.hpp"

namespace tesk::app {

// Makes the thread `tid` of this process real-time at `priority`; callable from any thread.
Error makeRealtimeByKit(pid_t tid, int priority);

}  // namespace tesk::app
