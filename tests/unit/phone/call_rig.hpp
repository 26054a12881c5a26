#pragma once
// A phone with a real audio engine over the null backend, and calls made without a network.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "config/settings.hpp"
#include "phone/call.hpp"
#include "phone/phone.hpp"
#include "status_recorder.hpp"

namespace tesk::phone::testing {

// The null backend's devices, keeping the longest time a data callback took on each kind of device: how long
// the call's audio work held a device thread, and so how late it could make the next period.
class TimedBackend final : public audio::Backend {
 public:
  explicit TimedBackend(std::shared_ptr<audio::NullBackend> inner) : inner_(std::move(inner)) {}

  Result<std::vector<audio::DeviceInfo>> enumerate(audio::DeviceKind kind) override { return inner_->enumerate(kind); }
  Result<std::unique_ptr<audio::BackendDevice>> open(const audio::DeviceConfig& config) override {
    std::function<void(const audio::DeviceConfig&)> hook;
    {
      std::lock_guard lk(hookMu_);
      hook = beforeOpen_;
    }
    if (hook) hook(config);  // a test may hold the open here, as a busy sound server does
    audio::DeviceConfig timed = config;
    auto* longest = config.kind == audio::DeviceKind::Playback ? &longestPlayback_ : &longestCapture_;
    timed.callback = [inner = config.callback, longest](std::span<std::byte> out, std::span<const std::byte> in,
                                                        std::uint32_t frames) {
      auto start = std::chrono::steady_clock::now();
      inner(out, in, frames);
      auto took = (std::chrono::steady_clock::now() - start).count();
      for (auto was = longest->load(); took > was && !longest->compare_exchange_weak(was, took);) {
      }
    };
    return inner_->open(timed);
  }
  void onDeviceArrival(std::function<void()> hook) override { inner_->onDeviceArrival(std::move(hook)); }
  // Runs on the opening thread before every device opens.
  void setBeforeOpen(std::function<void(const audio::DeviceConfig&)> hook) {
    std::lock_guard lk(hookMu_);
    beforeOpen_ = std::move(hook);
  }

  // The longest callback on a device of that kind since the last reset.
  std::chrono::steady_clock::duration longest(audio::DeviceKind kind) const {
    return std::chrono::steady_clock::duration(
        (kind == audio::DeviceKind::Playback ? longestPlayback_ : longestCapture_).load());
  }
  void reset() {
    longestPlayback_ = 0;
    longestCapture_ = 0;
  }

 private:
  std::shared_ptr<audio::NullBackend> inner_;
  std::atomic<std::chrono::steady_clock::duration::rep> longestPlayback_{0}, longestCapture_{0};
  std::mutex hookMu_;
  std::function<void(const audio::DeviceConfig&)> beforeOpen_;
};

struct CallRig {
  std::shared_ptr<audio::NullBackend> backend;
  std::shared_ptr<TimedBackend> timed;
  audio::Engine engine;
  EventRecorder events;
  std::unique_ptr<Phone> phone;

  // clock: the phone's timers; audioClock: the devices' pace and the engine's timers (beeps); o: the phone's
  // other options.
  explicit CallRig(Clock* clock = &systemClock(), Clock* audioClock = &systemClock(), PhoneOptions o = {})
      : backend(audio::NullBackend::Make(*audioClock)),
        timed(std::make_shared<TimedBackend>(backend)),
        engine(timed, *audioClock) {
    engine.Configure(config::Defaults().Audio);
    o.clock = clock;
    o.watchNetwork = false;
    phone = Phone::New(&engine, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
  }

  // A call entered in the table in the given state.
  std::shared_ptr<Call> call(const std::string& direction, const std::string& state, const std::string& number = "1234") {
    auto c = Call::create(*phone, direction, number, "");
    c->setState(state);
    phone->addCall(c);
    return c;
  }

  // The engine without echo suppression and noise gate, so that the microphone's tone goes out as it is, and
  // the tone.
  void feedPlainMicrophoneTone() {
    config::Audio a = config::Defaults().Audio;
    a.EchoSuppression = false;
    a.NoiseGate = false;
    engine.Configure(a);
    feedMicrophoneTone();
  }

  // The microphone plays a steady 1 kHz tone.
  void feedMicrophoneTone() {
    backend->setCaptureFeed([t = std::make_shared<std::atomic<uint64_t>>(0)](const audio::NullDeviceInfo& info,
                                                                              std::span<std::byte> buf) {
      auto* out = reinterpret_cast<int16_t*>(buf.data());
      for (size_t i = 0; i < buf.size() / 2; ++i) {
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * double((*t)++) / info.sampleRate));
      }
    });
  }

  // Hands the loudest sample of every buffer the playback device plays to `peak`.
  void watchPlayback(std::function<void(int)> peak) {
    backend->setPlaybackTap([peak = std::move(peak)](const audio::NullDeviceInfo& info, std::span<const std::byte> buf) {
      if (info.format != audio::SampleFormat::S16) return;
      const auto* x = reinterpret_cast<const int16_t*>(buf.data());
      int loudest = 0;
      for (size_t i = 0; i < buf.size() / 2; ++i) loudest = std::max(loudest, std::abs(int{x[i]}));
      peak(loudest);
    });
  }
};

// A recording's channel count and the loudest sample of its left and right channels.
struct StereoPeaks {
  int channels = 0;
  size_t frames = 0;
  int left = 0;
  int right = 0;
};
inline StereoPeaks readPeaks(const std::string& path) {
  std::ifstream wav(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  StereoPeaks p;
  if (bytes.size() < 44) return p;
  p.channels = bytes[22];
  auto sample = [&](size_t at) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
  };
  for (size_t i = 44; i + 3 < bytes.size(); i += 4, ++p.frames) {
    p.left = std::max(p.left, std::abs(int{sample(i)}));
    p.right = std::max(p.right, std::abs(int{sample(i + 2)}));
  }
  return p;
}

}  // namespace tesk::phone::testing
