#pragma once
// What the engine needs from an audio library: device enumeration and devices that call a data
// callback on a thread of their own. Implemented over SDL2 and by our own clocked null backend.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesk::audio {

// The library's 256-byte device identifier. For SDL it holds the device's stable name in UTF-8, zero-padded.
using DeviceIdentifier = std::array<std::uint8_t, 256>;

enum class DeviceKind { Playback, Capture };
enum class SampleFormat { F32, S16 };

inline std::size_t bytesPerSample(SampleFormat f) { return f == SampleFormat::F32 ? 4 : 2; }

struct DeviceInfo {
  DeviceIdentifier id{};
  std::string name;
  bool isDefault = false;
};

// Called on the device's own thread. A playback device fills `output` (input is empty),
// a capture device reads `input` (output is empty). `frames` is the number of sample frames.
using DataCallback =
    std::function<void(std::span<std::byte> output, std::span<const std::byte> input, std::uint32_t frames)>;

struct DeviceConfig {
  DeviceKind kind = DeviceKind::Playback;
  SampleFormat format = SampleFormat::F32;
  int channels = 1;
  int sampleRate = 48000;
  int periodMs = 20;
  std::optional<DeviceIdentifier> id;  // none: the system default device
  DataCallback callback;
  // Called at most once, on a thread of the library, when the device went away while open (a headset
  // unplugged, the sound server dropped it). The data callback may go on being called, with silence and
  // into nothing, until the device is released. Must not block: it may run under the library's locks.
  std::function<void()> onLost;
};

// An opened device. Destroying it releases it (stopping it first when it runs).
class BackendDevice {
 public:
  virtual ~BackendDevice() = default;
  virtual Error start() = 0;
  // Returns once the data callback has finished and will not run again until the next start.
  virtual void stop() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The devices of one kind, in the library's order, as they are now.
  virtual Result<std::vector<DeviceInfo>> enumerate(DeviceKind kind) = 0;
  virtual Result<std::unique_ptr<BackendDevice>> open(const DeviceConfig& config) = 0;
  // `hook` is called, on a thread of the library, whenever a device appears (plugged in, or back). Like
  // DeviceConfig::onLost, it must not block. A library that cannot tell never calls it.
  virtual void onDeviceArrival(std::function<void()> hook) { (void)hook; }
};

}  // namespace tesk::audio
