#pragma once
// A mutex with priority inheritance: a thread of ordinary priority that holds it while a real-time thread
// waits for it runs at the waiter's priority until it lets go, so a busy machine that would leave the holder
// waiting for a CPU cannot hold the real-time thread up with it.
#include <pthread.h>

namespace tesk {

class PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mu_;
};

}  // namespace tesk
