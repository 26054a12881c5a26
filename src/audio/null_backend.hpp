#pragma once
// A backend without hardware: one playback and one capture device, both the system default with an
// all-zero identifier. Any identifier opens, any number of devices at once. Each started device calls
// back exactly once per period, paced by the given clock without drift; playback is discarded and
// capture is silent unless a test installs a tap or a feed. Tests may plug in named devices and unplug
// them: an unplugged device is lost to those that have it open and fails to open until it is plugged in
// again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/backend.hpp"
#include "base/clock.hpp"

namespace tesk::audio {

inline constexpr const char* kNullPlaybackName = "NULL Playback Device";
inline constexpr const char* kNullCaptureName = "NULL Capture Device";

// What a tap or feed learns about the device it serves.
struct NullDeviceInfo {
  std::uint64_t serial = 0;  // counts devices opened on this backend, from 1
  DeviceKind kind = DeviceKind::Playback;
  std::optional<DeviceIdentifier> id;  // as asked for; none is the default device
  SampleFormat format = SampleFormat::F32;
  int channels = 1;
  int sampleRate = 0;
  std::uint32_t periodFrames = 0;
};

class NullBackend final : public Backend, public std::enable_shared_from_this<NullBackend> {
 public:
  // Sees every buffer a playback device produced.
  using PlaybackTap = std::function<void(const NullDeviceInfo&, std::span<const std::byte>)>;
  // Writes what a capture device records into the (zeroed) buffer.
  using CaptureFeed = std::function<void(const NullDeviceInfo&, std::span<std::byte>)>;

  static std::shared_ptr<NullBackend> Make(Clock& clock = systemClock());

  Result<std::vector<DeviceInfo>> enumerate(DeviceKind kind) override;
  Result<std::unique_ptr<BackendDevice>> open(const DeviceConfig& config) override;

  void setPlaybackTap(PlaybackTap tap);
  void setCaptureFeed(CaptureFeed feed);
  // Capture devices opened from now on hand over their audio in blocks of this length, one per block, as a
  // sound server with a large capture fragment does; none: one period at a time.
  void setCaptureBlock(std::optional<std::chrono::milliseconds> block);
  // Likewise for playback: one callback per block, as a sound server running a large quantum calls back.
  void setPlaybackBlock(std::optional<std::chrono::microseconds> block);
  // Runs on the thread that releases a device, once it has stopped: a test holds a release there, as a
  // sound server that takes seconds to close a device does.
  void setReleaseHook(std::function<void(const NullDeviceInfo&)> hook);

  // A named device of that kind appears in the list (after the default one), and the arrival hook hears of it.
  void plug(DeviceKind kind, const std::string& name);
  void onDeviceArrival(std::function<void()> hook) override;
  // The named device goes away: every open device of that kind and name hears of its loss, then plays into
  // nothing and records silence, as a lost device of a sound server does. It leaves the list after
  // `listedFor` more listings of its kind, as a sound server's list that lags behind the loss.
  void unplug(DeviceKind kind, const std::string& name, int listedFor = 0);

  // Returns once every started device has made all the callbacks due up to the clock's present.
  // With a ManualClock this lets a test advance time and then look at what was played.
  void settle();

  // The devices started and not yet stopped, in the order they were opened.
  std::vector<NullDeviceInfo> running() const;

  Clock& clock() const { return clock_; }

  explicit NullBackend(Clock& clock) : clock_(clock) {}

 private:
  friend class NullDevice;
  using time_point = Clock::time_point;

  void deliver(const NullDeviceInfo& info, std::span<std::byte> out, std::span<std::byte> in);
  void setNextDue(const NullDeviceInfo& info, std::optional<time_point> due);
  bool unplugged(const NullDeviceInfo& info) const;  // mu_ held
  void forget(const NullDeviceInfo& info);

  struct Open {
    NullDeviceInfo info;
    std::function<void()> onLost;
    bool lost = false;
  };

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t opened_ = 0;
  std::shared_ptr<const PlaybackTap> tap_;
  std::shared_ptr<const CaptureFeed> feed_;
  std::optional<std::chrono::milliseconds> captureBlock_;
  std::optional<std::chrono::microseconds> playbackBlock_;
  std::shared_ptr<const std::function<void()>> arrival_;
  std::shared_ptr<const std::function<void(const NullDeviceInfo&)>> releaseHook_;
  struct Running {
    NullDeviceInfo info;
    time_point due;  // the next callback
  };
  std::map<std::uint64_t, Running> running_;
  std::map<std::uint64_t, Open> open_;  // until released
  std::vector<std::pair<DeviceKind, DeviceIdentifier>> plugged_, unplugged_;
  std::map<std::pair<DeviceKind, DeviceIdentifier>, int> stillListed_;  // unplugged, listings left
};

}  // namespace tesk::audio
