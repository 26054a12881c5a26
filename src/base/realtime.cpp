#include "base/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"

namespace tesk {

namespace {
// Below the sound server's own threads, as its clients ask for; within RealtimeKit's usual limit of 20.
constexpr int kPriority = 10;
// RealtimeKit serves only processes whose real-time threads are bounded in CPU time without a block;
// a thread that blocks every frame never comes near it.
constexpr rlim_t kMaxRealtimeUs = 200000;

std::atomic<bool> told{false};

void tellOnce(const std::string& why) {
  if (!told.exchange(true)) log::info("media: no real-time scheduling", "err", why);
}

// Granted where RLIMIT_RTPRIO (or the capability to set any priority) allows it.
bool directly() {
  sched_param p{};
  p.sched_priority = kPriority;
  return ::pthread_setschedparam(::pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0;
}

bool boundCpuTime() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_RTTIME, &lim) != 0) return false;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= kMaxRealtimeUs) return true;
  lim.rlim_cur = lim.rlim_max = kMaxRealtimeUs;
  return ::setrlimit(RLIMIT_RTTIME, &lim) == 0;
}
}  // namespace

bool makeThreadRealtime(const RealtimeBroker& broker) {
  if (directly()) return true;
  if (!broker) {
    tellOnce("RLIMIT_RTPRIO");
    return false;
  }
  if (!boundCpuTime()) {
    tellOnce(std::strerror(errno));
    return false;
  }
  if (Error err = broker(static_cast<pid_t>(::gettid()), kPriority)) {
    tellOnce(err.text());
    return false;
  }
  return true;
}

}  // namespace tesk
