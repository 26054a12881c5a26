#include "audio/device_closer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tesk::audio {

namespace {
// How often a quit looks at the clock while it waits for the releases.
constexpr auto kQuitLook = std::chrono::milliseconds(10);
}  // namespace

struct DeviceCloser::Shared {
  std::mutex mu;
  std::condition_variable cv;  // a device queued, a release done, the quit
  std::deque<std::unique_ptr<BackendDevice>> queue;
  bool releasing = false;
  bool stopping = false;
};

DeviceCloser::DeviceCloser(Clock& clock) : DeviceCloser(clock, Options{}) {}

DeviceCloser::DeviceCloser(Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

DeviceCloser::~DeviceCloser() { shutdown(); }

void DeviceCloser::post(std::unique_ptr<BackendDevice> device) {
  if (!device) return;
  auto& s = *shared_;
  std::lock_guard lk(s.mu);
  if (s.stopping) {
    (void)device.release();  // after the quit: left to the sound server
    return;
  }
  s.queue.push_back(std::move(device));
  // A thread that cannot start now is asked for again with the next device; the queue waits meanwhile.
  if (!thread_.joinable()) {
    if (auto started = options_.start([s = shared_] { work(s); })) thread_ = std::move(*started);
  }
  s.cv.notify_all();
}

bool DeviceCloser::full() const {
  auto& s = *shared_;
  std::lock_guard lk(s.mu);
  return s.queue.size() + (s.releasing ? 1 : 0) >= options_.limit;
}

void DeviceCloser::settle() {
  auto& s = *shared_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.stopping || (s.queue.empty() && !s.releasing); });
}

void DeviceCloser::work(const std::shared_ptr<Shared>& shared) {
  auto& s = *shared;
  std::unique_lock lk(s.mu);
  for (;;) {
    s.cv.wait(lk, [&] { return s.stopping || !s.queue.empty(); });
    if (s.stopping) return;  // what was queued is the sound server's now
    auto device = std::move(s.queue.front());
    s.queue.pop_front();
    s.releasing = true;
    lk.unlock();
    device.reset();
    lk.lock();
    s.releasing = false;
    s.cv.notify_all();
  }
}

bool DeviceCloser::shutdown() {
  auto& s = *shared_;
  std::deque<std::unique_ptr<BackendDevice>> left;
  bool midRelease = false;
  std::thread thread;
  {
    std::unique_lock lk(s.mu);
    if (s.stopping) return false;
    const auto until = clock_.now() + options_.quitWait;
    while (thread_.joinable() && (!s.queue.empty() || s.releasing) && clock_.now() < until) {
      s.cv.wait_for(lk, kQuitLook);
    }
    s.stopping = true;
    left.swap(s.queue);
    midRelease = s.releasing;
    thread = std::move(thread_);
  }
  s.cv.notify_all();
  for (auto& device : left) (void)device.release();  // released by no one: the sound server frees them at exit
  // A release under way may take the sound server seconds more: the thread ends on its own after it.
  if (midRelease) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
  return midRelease || !left.empty();
}

}  // namespace tesk::audio
