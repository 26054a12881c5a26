#pragma once
// One sound on one output device: pulls a Generator and plays it, times a fixed volume, as mono
// 32-bit float at 48000 Hz. A finished generator leaves the device playing silence until Stop.
#include <memory>
#include <mutex>
#include <vector>

#include "audio/backend.hpp"
#include "audio/tones.hpp"

namespace tesk::audio {

class Player {
 public:
  // Opens and starts a playback device (none: the system default). Nothing stays open on error.
  static Result<std::shared_ptr<Player>> Start(Backend& backend, const std::optional<DeviceIdentifier>& device,
                                               std::unique_ptr<Generator> gen, float volume);

  Player(std::unique_ptr<Generator> gen, float volume);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Stops and releases the device; later calls do nothing. Never called from the data callback.
  void Stop();
  // Stops the device's data callback at once and hands the device over still open, none when stopped
  // already: releasing it can take a sound server seconds, so the caller may do that elsewhere.
  std::unique_ptr<BackendDevice> Halt();

  // The data callback: exposed so benchmarks can drive it without a device.
  void onData(std::span<std::byte> output, std::uint32_t frames);

 private:
  std::mutex devMu_;
  std::unique_ptr<BackendDevice> dev_;

  std::mutex mu_;  // the data callback's: guards gen_ and done_
  std::unique_ptr<Generator> gen_;
  const float vol_;
  bool done_ = false;

  std::vector<float> scratch_;  // data callback only
};

}  // namespace tesk::audio
