#pragma once
// The full-duplex sound path of one connected call: the remote party's audio through a small jitter
// queue to the output device, and the microphone cut into 20 ms frames for the send loop. Call audio
// is mono signed 16-bit at the codec's rate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/backend.hpp"
#include "audio/jitter_drain.hpp"
#include "audio/stream_mic.hpp"
#include "base/pi_mutex.hpp"

namespace tesk::audio {

struct StreamOptions {
  int SampleRate = 0;  // 0: 8000
  std::string InputDevice;
  std::string OutputDevice;
  float Volume = 1.0f;   // limited to 0..2
  float MicGain = 1.0f;  // limited to 0..4
  bool EchoSuppression = false;
  bool NoiseGate = false;
  int JitterMs = 0;  // 0 or less: 60; above 500: 500
};

// Sees every local frame (local, empty) and every remote block (empty, remote). It must copy what it
// keeps; it may be called once more just after it was replaced.
using Monitor = std::function<void(std::span<const std::int16_t> local, std::span<const std::int16_t> remote)>;

class Stream;

// Work that the devices' own threads do for the stream's user, so that a call needs no thread of its own
// to carry its audio: beforePlayback at the start of each playback period (where what came in is written
// with WriteRemote), afterCapture once the frames of a capture period that came in its rhythm are in the
// microphone queue (not after each period of a burst). Both run on
// audio threads and must not block.
struct DeviceWork {
  std::function<void(Stream&)> beforePlayback;
  std::function<void()> afterCapture;
};

// `value` above hi becomes hi, then below 0 becomes 0 (NaN becomes 0 too).
float clamp(float value, float hi);
// Saturates to the 16-bit range; anything inside is truncated toward zero.
std::int16_t sat16(float v);

class Stream {
 public:
  static constexpr int kDefaultRate = 8000;
  static constexpr int kDefaultJitterMs = 60;
  static constexpr int kMaxJitterMs = 500;
  static constexpr int kPeriodMs = 20;  // one call frame per device period
  static constexpr float kGateLevel = 250;
  static constexpr float kDuckRemoteLevel = 400;
  static constexpr float kDuckRatio = 1.8f;
  static constexpr float kDuckFloor = 0.12f;
  static constexpr float kDuckStep = 0.01f;

  // Made by Engine::OpenStream, which then opens and starts the devices.
  explicit Stream(const StreamOptions& options);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void WriteRemote(std::span<const std::int16_t> block);
  MicQueue& Mic() { return mic_; }
  std::pair<Frame, bool> ReadMic();
  void SetMonitor(Monitor monitor);
  // Replaces the devices' work; like the monitor, the old one may run once more just after.
  void SetDeviceWork(DeviceWork work);
  void Close();
  int SampleRate() const { return rate_; }
  int FrameSize() const { return frame_; }
  void SetVolume(float v);
  void SetMicGain(float g);

  // The devices' data callbacks.
  void onPlayback(std::span<std::byte> output, std::span<const std::byte> input, std::uint32_t frames);
  void onCapture(std::span<std::byte> output, std::span<const std::byte> input, std::uint32_t frames);

  // The chosen devices that were not there when the stream opened (unplugged), whose place the system
  // default device takes; by name, output first.
  const std::vector<std::string>& standIns() const { return standIns_; }
  // Those of them the user has not been told of yet: a chosen device that is not there is told once, not at
  // every call, until it is found again or chosen anew.
  const std::vector<std::string>& standInsToTell() const { return standInsToTell_; }
  // The chosen devices, by kind and id text, whose place the system default takes.
  const std::vector<std::pair<DeviceKind, std::string>>& standInFor() const { return standInFor_; }
  // True once for each new count of device arrivals (Engine::deviceArrivals) while the stream stands in for a
  // chosen device: the chosen one may be back.
  bool takeDeviceArrival(std::uint64_t arrivals);
  // The devices that went away while the stream had them open and that no earlier call returned, by name,
  // output first. The stream goes on without them (silence out, silence in) until its user opens another.
  std::vector<std::string> takeLostDevices();

  // Samples waiting to be played, and the level of the last playback buffer; for tests and measurements.
  std::size_t queued() const;
  float remoteLevel() const { return remoteLevel_.load(); }

 private:
  friend class Engine;
  std::shared_ptr<const Monitor> mon() const;
  std::shared_ptr<const DeviceWork> work() const;
  // Takes up to a frame out right after the last played sample; returns how much.
  std::size_t spliceLocked();
  // The flag a device sets when it goes away: shared with the device, which the closer may release after
  // the stream is gone.
  std::function<void()> lossHook(DeviceKind kind) const;
  // A stopped device of this stream, to be released: on the engine's closer, not on the caller's thread, while
  // the engine is open; here once it is closed. None for a stream made by hand: released here.
  std::function<void(std::unique_ptr<BackendDevice>)> release_;

  const int rate_;
  const int frame_;
  const std::size_t prefill_;
  const std::size_t maxQueue_;
  const bool echoSup_;
  const bool noiseGate_;

  std::unique_ptr<BackendDevice> play_;
  std::unique_ptr<BackendDevice> capt_;

  // The playback queue: a ring of maxQueue_ samples, guarded by mu_ with buffering_. The call's real-time media
  // thread waits for it while the playback device's thread holds it.
  mutable PiMutex mu_;
  std::vector<std::int16_t> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool buffering_ = true;
  JitterDrain drain_;

  MicQueue mic_;
  std::vector<std::int16_t> micAcc_;  // capture thread only
  std::vector<std::int16_t> capBuf_;  // capture thread only
  int gateHold_ = 0;                  // capture thread only
  float duck_ = 1.0f;                 // capture thread only
  std::chrono::steady_clock::time_point lastCapture_;  // capture thread only

  std::atomic<bool> closed_{false};
  std::atomic<float> volume_;
  std::atomic<float> micGain_;
  std::atomic<float> remoteLevel_{0.0f};

  mutable std::mutex monMu_;
  std::shared_ptr<const Monitor> monitor_;
  std::shared_ptr<const DeviceWork> work_;

  // Set while the devices open, read-only afterwards: the names of the output and the input device.
  std::string deviceNames_[2];
  std::vector<std::string> standIns_;
  std::vector<std::string> standInsToTell_;
  std::vector<std::pair<DeviceKind, std::string>> standInFor_;
  std::atomic<std::uint64_t> arrivalsSeen_{0};  // set as the devices open, before they do
  // A bit per device kind, set on a library thread.
  const std::shared_ptr<std::atomic<unsigned>> lost_ = std::make_shared<std::atomic<unsigned>>(0);
  std::atomic<unsigned> lostTaken_{0};
};

}  // namespace tesk::audio
