#include "base/pi_mutex.hpp"

namespace tesk {

PiMutex::PiMutex() {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  // Where the system has no inheritance the mutex stays an ordinary one.
  (void)::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  ::pthread_mutex_init(&mu_, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { ::pthread_mutex_destroy(&mu_); }

void PiMutex::lock() { ::pthread_mutex_lock(&mu_); }

bool PiMutex::try_lock() { return ::pthread_mutex_trylock(&mu_) == 0; }

void PiMutex::unlock() { ::pthread_mutex_unlock(&mu_); }

}  // namespace tesk
