// A connected call's audio: its stream on the audio engine, whose devices carry the call's media, and the
// call's media thread, which keeps the statistics and carries the media itself while no device does.
#include "phone/audio_bridge.hpp"

#include "audio/engine.hpp"
#include "audio/stream.hpp"
#include "base/log.hpp"
#include "base/realtime.hpp"
#include "phone/call.hpp"
#include "phone/device_loss.hpp"
#include "phone/media_io.hpp"
#include "phone/media_pump.hpp"
#include "phone/phone.hpp"
#include "phone/recording.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr auto kStatsPeriod = 2s;
// A playback device silent for this long no longer carries the call: the media thread takes over.
constexpr auto kDeviceStall = 200ms;
constexpr auto kDeviceWatch = 100ms;

// Only a connected call that is not on hold has audio devices: a held one must not hear or send anything.
bool playsAudio(const std::string& state) { return state == "active"; }
}  // namespace

void bytesToMono(std::span<const uint8_t> pcm, int channels, std::vector<int16_t>& out) {
  const size_t ch = static_cast<size_t>(std::max(channels, 1));
  const size_t samples = pcm.size() / (2 * ch);
  out.resize(samples);
  for (size_t i = 0; i < samples; ++i) {
    int32_t sum = 0;
    for (size_t j = 0; j < ch; ++j) {
      size_t at = 2 * (i * ch + j);
      sum += static_cast<int16_t>(static_cast<uint16_t>(pcm[at] | (pcm[at + 1] << 8)));
    }
    out[i] = static_cast<int16_t>(sum / static_cast<int32_t>(ch));  // truncates toward zero
  }
}

void monoToFrame(std::span<const int16_t> samples, int channels, std::vector<uint8_t>& out) {
  const size_t ch = static_cast<size_t>(std::max(channels, 1));
  out.resize(samples.size() * ch * 2);
  size_t at = 0;
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    for (size_t j = 0; j < ch; ++j) {
      out[at++] = static_cast<uint8_t>(u & 0xff);
      out[at++] = static_cast<uint8_t>(u >> 8);
    }
  }
}

Error Call::openAudio() {
  std::shared_ptr<MediaIO> m;
  {
    std::lock_guard lk(mu);
    if (!g.media || !playsAudio(g.state)) return {};
    m = g.media;
  }
  audio::Engine* engine = p_.engine();
  if (!engine) return fail("áudio indisponível");
  config::Audio a = engine->Settings();
  audio::StreamOptions o;
  o.SampleRate = static_cast<int>(m->codec.clockRate);
  o.InputDevice = a.InputDevice;
  o.OutputDevice = a.OutputDevice;
  o.Volume = static_cast<float>(a.CallVolume) / 100.0f;
  o.MicGain = static_cast<float>(a.MicGain) / 100.0f;
  o.EchoSuppression = a.EchoSuppression;
  o.NoiseGate = a.NoiseGate;
  o.JitterMs = static_cast<int>(a.JitterBufferMs);
  auto opened = engine->OpenStream(o);
  if (!opened) return opened.error();
  std::shared_ptr<audio::Stream> old = *opened;  // closed below unless the call takes it
  {
    std::lock_guard lk(mu);
    // The devices took a while to open: a hold or a teardown may have come meanwhile and closed the call's
    // audio. The state is read under the lock that hold and teardown set it with, so a stream is installed
    // only on a call that still plays audio, and one that a hold closes after this is the installed one.
    if (playsAudio(g.state)) {
      if (g.recorder) (*opened)->SetMonitor(recordingMonitor(g.recorder));
      if (g.pump) (*opened)->SetDeviceWork(g.pump->deviceWork());
      old = std::exchange(g.stream, *opened);
    }
  }
  if (old) old->Close();
  if (old != *opened) announceStandIns(p_, **opened);  // installed
  return {};
}

void Call::closeAudio(const char* newState) {
  std::shared_ptr<audio::Stream> s;
  {
    std::lock_guard lk(mu);
    if (newState && g.state != "ended") g.state = newState;
    holdRecordingLocked();
    s = std::exchange(g.stream, nullptr);
  }
  if (s) s->Close();
}

void Call::reopenAudio() {
  if (State() != "active") return;
  closeAudio();
  (void)openAudio();  // without a stream the loops carry on: silence out, received audio dropped
}

std::shared_ptr<audio::Stream> Call::getStream() const {
  std::lock_guard lk(mu);
  return g.stream;
}

void Call::runMedia(const Context& wake, const std::function<void()>& onStatsDue) {
  Clock& clock = p_.clock();
  auto nextStats = clock.now() + kStatsPeriod;
  std::shared_ptr<MediaPump> pump;
  {
    std::lock_guard lk(mu);
    pump = g.pump;
  }
  if (!pump) {
    while (clock.waitUntil(wake, nextStats)) {
      onStatsDue();
      nextStats += kStatsPeriod;
    }
    return;
  }
  bool askedRealtime = false;
  while (!wake.done()) {
    recoverLostDevice(*this);
    // A call whose audio is being reopened has no stream: its last devices no longer carry it.
    if (getStream() && pump->devicesCarry(kDeviceStall)) {
      // The devices carry the audio: this thread keeps the statistics, watches that they go on, and sends
      // a slot that their periods leave late.
      pump->watch(wake, kDeviceWatch);
    } else {
      pump->turn(wake);
    }
    // This thread keeps the call's send clock; asked once the first packet is out, which the asking would delay.
    if (!askedRealtime) {
      askedRealtime = true;
      (void)makeThreadRealtime(p_.options().realtime);
    }
    if (clock.now() >= nextStats) {
      onStatsDue();
      nextStats += kStatsPeriod;
    }
  }
}

void Phone::ApplyAudio() {
  for (const auto& c : list()) c->reopenAudio();
}

}  // namespace tesk::phone
