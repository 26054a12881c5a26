// Stopped devices released on a thread of their own: whoever hands a device over never waits for its release,
// a quit waits a bounded while, and no device is released twice or touched once the quit has left it.
#include "audio/device_closer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Devices whose releases wait at a gate the test opens, as a sound server that takes seconds for each.
struct SlowServer {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mu;
  std::map<int, int> begun, ended;  // releases per device
  std::atomic<bool> quitDone{false};
  int begunAfterQuit = 0;

  class Device final : public BackendDevice {
   public:
    Device(SlowServer& s, int n) : s_(s), n_(n) {}
    ~Device() override {
      {
        std::lock_guard lk(s_.mu);
        ++s_.begun[n_];
        if (s_.quitDone) ++s_.begunAfterQuit;
      }
      s_.opened.wait();
      std::lock_guard lk(s_.mu);
      ++s_.ended[n_];
    }
    Error start() override { return {}; }
    void stop() override {}

   private:
    SlowServer& s_;
    int n_;
  };

  int count(const std::map<int, int>& m) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [device, times] : m) {
      EXPECT_EQ(times, 1) << "device " << device << " released " << times << " times";
      n += times;
    }
    return n;
  }
};

// Knows when the closer's thread has ended.
struct ThreadEnd {
  std::atomic<bool> ended{false};
  ThreadStarter starter() {
    return [this](std::function<void()> fn) {
      return startThread([this, fn = std::move(fn)] {
        fn();
        ended = true;
      });
    };
  }
};

TEST(DeviceCloser, HandingOverNeverWaitsAndAQuitLeavesTheStuckBacklogUntouched) {
  ManualClock clock;
  SlowServer server;
  ThreadEnd thread;
  auto closer = std::make_unique<DeviceCloser>(clock, DeviceCloser::Options{64, 1s, thread.starter()});
  auto handOver = std::async(std::launch::async, [&] {
    for (int i = 0; i < 80; ++i) closer->post(std::make_unique<SlowServer::Device>(server, i));
  });
  ASSERT_TRUE(eventually([&] { return handOver.wait_for(0s) == std::future_status::ready; }))
      << "a hand-over waited for a release";
  EXPECT_TRUE(closer->full());
  ASSERT_TRUE(eventually([&] { return server.count(server.begun) == 1; }));
  auto quit = std::async(std::launch::async, [&] { return closer->shutdown(); });
  ASSERT_TRUE(eventually([&] { return quit.wait_for(0s) == std::future_status::ready; },
                         [&] { clock.advance(100ms); }))
      << "the quit waited past its second";
  EXPECT_TRUE(quit.get()) << "devices were left to the sound server";
  server.quitDone = true;
  closer->post(std::make_unique<SlowServer::Device>(server, 80));  // after the quit: left alone as well
  closer.reset();
  server.gate.set_value();
  ASSERT_TRUE(eventually([&] { return thread.ended.load(); })) << "the closer's thread never ended";
  EXPECT_EQ(server.count(server.ended), 1) << "only the release under way at the quit";
  EXPECT_EQ(server.count(server.begun), 1);
  EXPECT_EQ(server.begunAfterQuit, 0);
}

TEST(DeviceCloser, AQuitReleasesWhatTheSoundServerLetsGoWithinItsWait) {
  ManualClock clock;  // never moved: the quit's wait ends only with the releases
  SlowServer server;
  server.gate.set_value();
  DeviceCloser closer(clock);
  for (int i = 0; i < 10; ++i) closer.post(std::make_unique<SlowServer::Device>(server, i));
  EXPECT_FALSE(closer.shutdown()) << "no device was left to the sound server";
  EXPECT_EQ(server.count(server.ended), 10);
  EXPECT_FALSE(closer.full());
}

}  // namespace
}  // namespace tesk::audio
