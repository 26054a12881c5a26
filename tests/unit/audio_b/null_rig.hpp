#pragma once
// An engine over the null backend on a hand-driven clock, with everything the devices played kept
// per device, so tests can step time and look at the sound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_id.hpp"
#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace tesk::audio::testing {

using namespace std::chrono_literals;

struct Played {
  NullDeviceInfo info;
  std::vector<float> samples;  // float devices as they are; 16-bit devices as sample values
};

// Everything every playback device produced, by device serial.
class PlaybackLog {
 public:
  void attach(NullBackend& b) {
    b.setPlaybackTap([this](const NullDeviceInfo& info, std::span<const std::byte> data) {
      std::lock_guard lk(mu_);
      auto& p = byDevice_[info.serial];
      p.info = info;
      if (info.format == SampleFormat::F32) {
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
          float v;
          std::memcpy(&v, data.data() + i, 4);
          p.samples.push_back(v);
        }
      } else {
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
          std::int16_t v;
          std::memcpy(&v, data.data() + i, 2);
          p.samples.push_back(v);
        }
      }
    });
  }
  std::map<std::uint64_t, Played> all() const {
    std::lock_guard lk(mu_);
    return byDevice_;
  }
  Played of(std::uint64_t serial) const {
    std::lock_guard lk(mu_);
    auto it = byDevice_.find(serial);
    return it == byDevice_.end() ? Played{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, Played> byDevice_;
};

// Log records written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::setSink([this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log::setSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Wraps the null backend: refuses to open the ids in `refused`, and can script the device lists.
class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<NullBackend> inner) : inner_(std::move(inner)) {}

  Result<std::vector<DeviceInfo>> enumerate(DeviceKind kind) override {
    std::lock_guard lk(mu_);
    auto& script = kind == DeviceKind::Playback ? outputs_ : inputs_;
    if (script) return *script;
    return inner_->enumerate(kind);
  }
  Result<std::unique_ptr<BackendDevice>> open(const DeviceConfig& config) override {
    bool failStart;
    {
      std::lock_guard lk(mu_);
      std::string id = config.id ? deviceIdText(*config.id) : "default";
      if (refused_.count(id)) return fail("dispositivo recusado: " + id);
      failStart = refusedStart_.count(id) > 0;
    }
    auto dev = inner_->open(config);
    if (!dev) return dev;
    return std::unique_ptr<BackendDevice>(std::make_unique<Counted>(std::move(*dev), live_, failStart));
  }

  // Devices opened and not yet released.
  int live() const { return live_->load(); }

  void refuse(const std::string& idText) {
    std::lock_guard lk(mu_);
    refused_.insert(idText);
  }
  // Opens the device but fails to start it.
  void refuseStart(const std::string& idText) {
    std::lock_guard lk(mu_);
    refusedStart_.insert(idText);
  }
  void script(DeviceKind kind, Result<std::vector<DeviceInfo>> list) {
    std::lock_guard lk(mu_);
    (kind == DeviceKind::Playback ? outputs_ : inputs_) = std::move(list);
  }

 private:
  class Counted final : public BackendDevice {
   public:
    Counted(std::unique_ptr<BackendDevice> d, std::shared_ptr<std::atomic<int>> live, bool failStart)
        : d_(std::move(d)), live_(std::move(live)), failStart_(failStart) {
      ++*live_;
    }
    ~Counted() override {
      d_.reset();
      --*live_;
    }
    Error start() override { return failStart_ ? fail("falha ao iniciar dispositivo") : d_->start(); }
    void stop() override { d_->stop(); }

   private:
    std::unique_ptr<BackendDevice> d_;
    std::shared_ptr<std::atomic<int>> live_;
    bool failStart_;
  };

  std::shared_ptr<NullBackend> inner_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mu_;
  std::set<std::string> refused_, refusedStart_;
  std::optional<Result<std::vector<DeviceInfo>>> outputs_, inputs_;
};

struct Rig {
  ManualClock clock;
  std::shared_ptr<NullBackend> null = NullBackend::Make(clock);
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(null);
  PlaybackLog played;
  std::unique_ptr<Engine> engine;
  const Clock::time_point start = clock.now();

  Rig() {
    played.attach(*null);
    engine = std::make_unique<Engine>(backend, clock);
  }
  ~Rig() { engine->Close(); }

  // Moves time in small steps, letting the devices and the timers catch up after each.
  void advance(Clock::duration d, Clock::duration step = 10ms) {
    while (d > Clock::duration::zero()) {
      auto s = std::min(d, step);
      clock.advance(s);
      engine->settleTimers();
      null->settle();
      d -= s;
    }
  }

  // The same, up to `t` after the rig was made.
  void advanceTo(Clock::duration t, Clock::duration step = 10ms) { advance(t - (clock.now() - start), step); }

  std::vector<NullDeviceInfo> running() const { return null->running(); }
};

// Polls with a generous limit, doing `meanwhile` between looks.
inline bool eventually(const std::function<bool()>& done, const std::function<void()>& meanwhile = [] {}) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    meanwhile();
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Holds every device release on the releasing thread until `letGo`, as a sound server that takes seconds to
// close a device does, and counts the releases begun and ended, per device.
struct HeldReleases {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mu;
  std::map<std::uint64_t, int> begun, ended;

  explicit HeldReleases(NullBackend& b) {
    b.setReleaseHook([this](const NullDeviceInfo& d) {
      {
        std::lock_guard lk(mu);
        ++begun[d.serial];
      }
      opened.wait();
      std::lock_guard lk(mu);
      ++ended[d.serial];
    });
  }
  void letGo() { gate.set_value(); }
  // The releases counted in `m`, each of which must be a device's only one.
  int count(const std::map<std::uint64_t, int>& m) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [serial, times] : m) {
      EXPECT_EQ(times, 1) << "device " << serial << " released " << times << " times";
      n += times;
    }
    return n;
  }
};

inline std::string idOf(const NullDeviceInfo& d) { return d.id ? deviceIdText(*d.id) : "default"; }

inline double rms(std::span<const float> s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return std::sqrt(sum / s.size());
}

// Strength of one frequency (Goertzel), normalised so a full-scale sine of amplitude a gives about a/2.
inline double toneLevel(std::span<const float> s, double hz, double rate) {
  if (s.empty()) return 0;
  double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : s) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return std::sqrt(std::max(power, 0.0)) / s.size();
}

inline config::Audio audioSettings() {
  config::Audio a;
  a.RingDevices = std::vector<std::string>{"default"};
  return a;
}

}  // namespace tesk::audio::testing
