#pragma once
// The program's one audio engine: the audio library's context, the engine's copy of the audio
// settings, the device lists, device lookup, players, ringing and short tones, and call streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend.hpp"
#include "audio/device_closer.hpp"
#include "audio/devices.hpp"
#include "audio/player.hpp"
#include "base/timer_queue.hpp"
#include "base/clock.hpp"
#include "config/settings.hpp"

namespace tesk::audio {

class Stream;
struct StreamOptions;

inline constexpr const char* kEngineStartError = "falha ao iniciar áudio: ";
inline constexpr const char* kAudioNullEnv = "MORLIND_AUDIO_NULL";

class Engine {
 public:
  // Timers (one-shot sounds, previews, the call-waiting beep) run on `clock`.
  explicit Engine(std::shared_ptr<Backend> backend, Clock& clock = systemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops ringing and ringback, drops pending one-shot sounds and releases the library context. Waits about
  // a second at most for the devices still being released; the rest are left to the sound server.
  // Further calls do nothing.
  void Close();

  void Configure(config::Audio settings);
  // All zero values (empty texts, no ring device list, 0, false) until the first Configure.
  config::Audio Settings() const;

  // A stored choice that names a present device by an older form of its id (a number the library gave it
  // while another of its name lingered) is listed under the stored id, so the settings show it chosen.
  Devices ListDevices();
  // Whether the device an id text names is there now; the system default always is.
  bool hasDevice(DeviceKind kind, std::string_view id);
  // Counts the devices that appeared (plugged in, or back) since the engine was made.
  std::uint64_t deviceArrivals() const { return arrivals_->load(); }
  // none: the system default device.
  std::optional<DeviceIdentifier> devicePtr(std::string_view id);
  Result<std::shared_ptr<Player>> newPlayer(std::string_view id, std::unique_ptr<Generator> gen, float volume);

  // Ringing, ringback and short tones. None of these reports an error: a device that cannot be
  // opened is logged or dropped.
  std::vector<std::string> RingDevices() const;
  std::function<std::unique_ptr<Generator>()> ringGenerator();
  void StartRinging(bool waiting);
  void StopRinging();
  bool IsRinging() const;
  void PreviewRingtone(Clock::duration duration);
  void StartRingback();
  void StopRingback();
  void Beep(const std::vector<double>& freqs, int durationMs, double gain);
  void BeepOn(std::string_view device, const std::vector<double>& freqs, int durationMs, double gain);
  void DTMFTone(std::string_view key, bool inCall);
  void TestOutput(std::string_view device);

  // The full-duplex sound path of one call; see stream.hpp.
  Result<std::shared_ptr<Stream>> OpenStream(const StreamOptions& options);

  // Returns once every timer due by the clock's present has run (tests drive time by hand).
  void settleTimers() { timers_.settle(); }
  // Returns once every stopped device handed to the closer so far has been released (tests).
  void settleReleases() { closer_.settle(); }

 private:
  struct CustomCache {
    std::string path;
    std::shared_ptr<const std::vector<float>> samples;
  };

  std::shared_ptr<Backend> backend() const;
  // Whether the backend lists the device an identifier names, as it stands now; none when the list cannot be
  // read.
  static std::optional<bool> listed(Backend& b, DeviceKind kind, const DeviceIdentifier& id);
  // One device of a call stream on the chosen device, or on the system default device when the chosen one
  // is not there (stream_devices.cpp).
  Result<std::unique_ptr<BackendDevice>> openCallDevice(Backend& b, DeviceConfig cfg, std::string_view chosen,
                                                        Stream& stream);
  void startRingingLocked(bool waiting);  // ringSeq_ held
  void stopRingingLocked();               // ringSeq_ held
  void stopRingbackLocked();             // ringbackSeq_ held
  void endPreview(const std::shared_ptr<TimerQueue::Id>& self);
  void playOnce(std::string_view device, std::unique_ptr<Generator> gen, Clock::duration stopAfter);
  // Stops the players' sound at once and releases their devices on the closer.
  void release(std::vector<std::shared_ptr<Player>> players);

  Clock& clock_;
  mutable std::mutex mu_;  // the engine lock: guards everything below except the sequencing locks
  std::shared_ptr<Backend> backend_;
  config::Audio settings_;
  std::map<std::string, DeviceIdentifier, std::less<>> ids_;
  std::vector<std::shared_ptr<Player>> ringers_;
  std::vector<std::shared_ptr<Player>> ringback_;
  std::optional<TimerQueue::Id> waitBeepStop_;
  std::optional<TimerQueue::Id> previewTimer_;
  CustomCache customCache_;
  // The chosen devices the user was told are missing, by id text; told again only once found or chosen anew.
  std::set<std::string, std::less<>> toldMissing_;
  std::shared_ptr<std::atomic<std::uint64_t>> arrivals_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Starts and stops of one kind run one at a time, so no start can leave behind a player that a
  // later stop does not find. Devices are opened under these, never under mu_.
  std::mutex ringSeq_;
  std::mutex ringbackSeq_;

  TimerQueue timers_;
  // Releasing a device waits for the sound server (1.5 s and more on PulseAudio): stopped sounds are
  // released here, so that nothing stopping a sound (an answer, a timer) waits for that.
  DeviceCloser closer_;
  // The closer as the call streams reach it until the engine closes: a stream closed after that releases its
  // own devices.
  struct CloserLink {
    std::mutex mu;
    DeviceCloser* closer = nullptr;
  };
  const std::shared_ptr<CloserLink> closerLink_ = std::make_shared<CloserLink>();
};

// Makes the engine over SDL, or over the null backend when MORLIND_AUDIO_NULL is exactly "1".
Result<std::unique_ptr<Engine>> NewEngine();

}  // namespace tesk::audio
