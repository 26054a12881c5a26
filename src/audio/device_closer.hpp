#pragma once
// Releases stopped sound devices on one thread of its own. A sound server may take seconds to release a
// device (PulseAudio about 1.5 s), so nothing that stops a sound (an answer, a cancel, a timer) waits for
// that: a device handed over is never released on the caller's thread. The one thread serves every release
// however many calls the network makes ring; what bounds the devices waiting for it is `full`, which is
// asked before another sound device is opened. At quit the releases get a moment to finish; what is still
// queued then is released by no one and left to the sound server, which frees it when the program ends.
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "audio/backend.hpp"
#include "base/clock.hpp"
#include "base/thread_start.hpp"

namespace tesk::audio {

class DeviceCloser {
 public:
  struct Options {
    std::size_t limit = 64;  // devices waiting for their release or in it, at which the closer is full
    Clock::duration quitWait = std::chrono::seconds(1);  // on `clock`
    ThreadStarter start = startThread;
  };

  explicit DeviceCloser(Clock& clock);
  DeviceCloser(Clock& clock, Options options);
  // shutdown()
  ~DeviceCloser();
  DeviceCloser(const DeviceCloser&) = delete;
  DeviceCloser& operator=(const DeviceCloser&) = delete;

  // Queues the device for release; never waits. After shutdown the device is left to the sound server.
  void post(std::unique_ptr<BackendDevice> device);
  bool full() const;
  // Returns once every device handed over so far has been released (tests; a quit never waits so).
  void settle();
  // Waits up to `quitWait` for the queued releases, leaves what is still queued to the sound server and
  // lets a release under way finish on its own: nothing touches those devices afterwards. True when a
  // device was left so; further calls do nothing and return false.
  bool shutdown();

 private:
  struct Shared;  // the queue, shared with the thread, which may outlive the closer inside a release
  static void work(const std::shared_ptr<Shared>& s);

  Clock& clock_;
  const Options options_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // under shared_->mu
};

}  // namespace tesk::audio
