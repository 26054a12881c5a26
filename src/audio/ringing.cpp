// Ringing, ringback and the short tones of the telephone itself.
#include <set>

#include "audio/decode.hpp"
#include "audio/device_id.hpp"
#include "audio/engine.hpp"
#include "audio/patterns.hpp"
#include "base/log.hpp"

namespace tesk::audio {

namespace {

using std::chrono::milliseconds;

// Ringtone used when the chosen id is not in the table or its pattern has no notes; the lookup
// dereferences this entry without checking, so the table must hold this id.
constexpr const char* kFallbackRingtone = "classic";
constexpr const char* kRingbackPattern = "europe";
constexpr float kRingbackVolume = 0.5f;
// While a second call waits, a 300 ms beep of 440 Hz at gain 0.25 repeats every 4 s instead of the
// ringtone.
constexpr auto kWaitBeepPeriod = std::chrono::seconds(4);
constexpr int kWaitBeepMs = 300;
constexpr double kWaitBeepHz = 440;
constexpr double kWaitBeepGain = 0.25;
constexpr int kKeyToneMs = 110;
constexpr double kKeyToneGain = 0.15;
// Each one-shot sound keeps its device this much past its length before release, so a 110 ms key
// tone holds the device for 230 ms.
constexpr auto kBeepTail = milliseconds(120);
constexpr auto kTestChimeLength = milliseconds(900);

// A single note that starts at 0 and lasts the whole pattern; every frequency in freqs sounds at
// once, which is how a DTMF key gets its two tones.
Pattern beepPattern(const std::vector<double>& freqs, int durationMs, double gain) {
  Note n;
  n.At = 0;
  n.Dur = durationMs;
  n.Freqs = freqs;
  n.Gain = gain;
  return Pattern{"", durationMs, {n}};
}

// Three decaying notes that enter 120 ms apart and all end at 600 ms (0+600, 120+480, 240+360),
// inside a 700 ms pattern.
Pattern testChime() {
  auto note = [](int at, int dur, double hz) {
    Note n;
    n.At = at;
    n.Dur = dur;
    n.Freqs = {hz};
    n.Gain = 0.3;
    n.Decay = true;
    return n;
  };
  return Pattern{"", 700, {note(0, 600, 523.25), note(120, 480, 659.25), note(240, 360, 783.99)}};
}

const Pattern& builtinRingtone(const std::string& id) {
  const auto& table = ringtonePatterns();
  auto it = table.find(id);
  if (it == table.end() || it->second.Notes.empty()) it = table.find(kFallbackRingtone);
  return it->second;
}

}  // namespace

// Order is the configured list first, then the call's output device when RingOnCallDevice is set;
// an empty id stands for the default device, and duplicates keep their first place. For example,
// the list {"", "A"} plus an empty OutputDevice gives {default, A}. With nothing chosen, the
// result is the default device alone.
std::vector<std::string> Engine::RingDevices() const {
  auto s = Settings();
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& id) {
    std::string text = id.empty() ? std::string(kDefaultDeviceId) : id;
    if (seen.insert(text).second) out.push_back(text);
  };
  if (s.RingDevices) {
    for (const auto& id : *s.RingDevices) add(id);
  }
  if (s.RingOnCallDevice) add(s.OutputDevice);
  if (out.empty()) out.emplace_back(kDefaultDeviceId);
  return out;
}

// Returns a factory rather than a generator, since each ringing device needs its own. A custom
// file is decoded outside mu_ and cached by path; a failed decode is not cached, so it is tried
// again on the next call.
std::function<std::unique_ptr<Generator>()> Engine::ringGenerator() {
  auto s = Settings();
  if (s.Ringtone == "custom" && !s.CustomRingtone.empty()) {
    std::shared_ptr<const std::vector<float>> samples;
    {
      std::lock_guard lk(mu_);
      if (customCache_.path == s.CustomRingtone) samples = customCache_.samples;
    }
    if (!samples) {
      auto decoded = DecodeFile(s.CustomRingtone, kToneRate);
      if (!decoded) {
        log::warn("toque personalizado inválido, usando clássico", "err", decoded.error());
      } else {
        samples = std::make_shared<const std::vector<float>>(std::move(*decoded));
        std::lock_guard lk(mu_);
        customCache_ = CustomCache{s.CustomRingtone, samples};
      }
    }
    // An empty decode falls through to the built-in pattern.
    if (samples && !samples->empty()) {
      return [samples] { return std::make_unique<SampleGenerator>(samples, true); };
    }
  }
  Pattern pattern = builtinRingtone(s.Ringtone);
  return [pattern = std::move(pattern)]() -> std::unique_ptr<Generator> { return NewPatternGenerator(pattern, true); };
}

void Engine::StartRinging(bool waiting) {
  std::lock_guard seq(ringSeq_);
  startRingingLocked(waiting);
}

// The caller holds ringSeq_. Any earlier ringing, wait beep or preview is stopped first; in
// waiting mode only the beep timer runs, and with CallWaitingBeep off nothing rings at all.
void Engine::startRingingLocked(bool waiting) {
  stopRingingLocked();
  auto s = Settings();
  if (waiting) {
    if (!s.CallWaitingBeep) return;
    auto id = timers_.every(kWaitBeepPeriod, [this] { Beep({kWaitBeepHz}, kWaitBeepMs, kWaitBeepGain); });
    std::lock_guard lk(mu_);
    waitBeepStop_ = id;
    return;
  }
  auto maker = ringGenerator();
  // RingVolume is a percentage: 75 gives 0.75.
  float volume = static_cast<float>(s.RingVolume) / 100.0f;
  std::vector<std::shared_ptr<Player>> players;
  for (const auto& id : RingDevices()) {
    auto p = newPlayer(id, maker(), volume);
    if (p) {
      players.push_back(std::move(*p));
      continue;
    }
    log::warn("campainha: dispositivo indisponível", "device", id, "err", p.error());
    // A device that fails falls back once to the default; each failed non-default device adds its
    // own default player, and these bypass the dedup in RingDevices.
    if (id == kDefaultDeviceId) continue;
    if (auto retry = newPlayer(kDefaultDeviceId, maker(), volume)) players.push_back(std::move(*retry));
  }
  std::lock_guard lk(mu_);
  ringers_ = std::move(players);
}

void Engine::StopRinging() {
  std::lock_guard seq(ringSeq_);
  stopRingingLocked();
}

// The players are swapped out under mu_ and released after it is dropped, so a slow device release
// never holds mu_.
void Engine::stopRingingLocked() {
  std::vector<std::shared_ptr<Player>> players;
  {
    std::lock_guard lk(mu_);
    players.swap(ringers_);
    if (waitBeepStop_) timers_.cancel(*std::exchange(waitBeepStop_, std::nullopt));
    if (previewTimer_) timers_.cancel(*std::exchange(previewTimer_, std::nullopt));
  }
  release(std::move(players));
}

// A wait-beep timer counts as ringing even though no player exists.
bool Engine::IsRinging() const {
  std::lock_guard lk(mu_);
  return !ringers_.empty() || waitBeepStop_.has_value();
}

void Engine::PreviewRingtone(Clock::duration duration) {
  std::lock_guard seq(ringSeq_);
  startRingingLocked(false);
  // The action learns its own id through `self`, set before it can run (it waits for ringSeq_).
  auto self = std::make_shared<TimerQueue::Id>(0);
  std::lock_guard lk(mu_);
  *self = timers_.after(duration, [this, self] { endPreview(self); });
  // Set only after startRingingLocked, whose stop cancels any preview timer and would otherwise
  // cancel this one.
  previewTimer_ = *self;
}

void Engine::endPreview(const std::shared_ptr<TimerQueue::Id>& self) {
  std::lock_guard seq(ringSeq_);
  {
    std::lock_guard lk(mu_);
    // A ringing started since then has cancelled this preview; that ringing is not ours to end.
    if (previewTimer_ != *self) return;
  }
  stopRingingLocked();
}

void Engine::StartRingback() {
  std::lock_guard seq(ringbackSeq_);
  stopRingbackLocked();
  auto s = Settings();
  // With RingbackTone off, or when the player cannot open, no ringback plays; the failure is only
  // logged.
  if (!s.RingbackTone) return;
  auto player = newPlayer(s.OutputDevice, NewPatternGenerator(builtinRingtone(kRingbackPattern), true),
                          kRingbackVolume);
  if (!player) {
    log::warn("ringback", "err", player.error());
    return;
  }
  std::lock_guard lk(mu_);
  ringback_ = {std::move(*player)};
}

void Engine::StopRingback() {
  std::lock_guard seq(ringbackSeq_);
  stopRingbackLocked();
}

void Engine::stopRingbackLocked() {
  std::vector<std::shared_ptr<Player>> players;
  {
    std::lock_guard lk(mu_);
    players.swap(ringback_);
  }
  release(std::move(players));
}

// A device that cannot be opened is skipped without a log.
void Engine::playOnce(std::string_view device, std::unique_ptr<Generator> gen, Clock::duration stopAfter) {
  auto player = newPlayer(device, std::move(gen), 1.0f);
  if (!player) return;
  // The timer's action owns the sound and hands it to the closer when it is done with, having run or been
  // dropped (at Close), so that no one waits for the device's release.
  std::shared_ptr<void> handOver(nullptr, [this, p = std::move(*player)](void*) { release({p}); });
  // The empty action exists only to keep handOver alive until the timer fires or is dropped.
  timers_.after(stopAfter, [handOver] {});
}

void Engine::Beep(const std::vector<double>& freqs, int durationMs, double gain) {
  BeepOn(Settings().OutputDevice, freqs, durationMs, gain);
}

void Engine::BeepOn(std::string_view device, const std::vector<double>& freqs, int durationMs, double gain) {
  playOnce(device, NewPatternGenerator(beepPattern(freqs, durationMs, gain), false),
           milliseconds(durationMs) + kBeepTail);
}

void Engine::DTMFTone(std::string_view key, bool inCall) {
  auto s = Settings();
  // Inside a call the DTMFSounds setting applies, and KeypadSounds otherwise; only
  // single-character keys found in the table sound.
  if (inCall ? !s.DTMFSounds : !s.KeypadSounds) return;
  if (key.size() != 1) return;
  const auto& table = dtmfFreqs();
  auto it = table.find(key[0]);
  if (it == table.end()) return;
  BeepOn(s.OutputDevice, {it->second.first, it->second.second}, kKeyToneMs, kKeyToneGain);
}

void Engine::TestOutput(std::string_view device) {
  // The chime is stopped after 900 ms, 200 ms past its 700 ms pattern.
  playOnce(device, NewPatternGenerator(testChime(), false), kTestChimeLength);
}

}  // namespace tesk::audio
