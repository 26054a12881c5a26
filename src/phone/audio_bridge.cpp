// A connected call's audio: its stream on the audio engine and the two media loops.
#include "phone/audio_bridge.hpp"

#include "audio/engine.hpp"
#include "audio/stream.hpp"
#include "audio/wav_recorder.hpp"
#include "base/log.hpp"
#include "media/pcm.hpp"
#include "phone/call.hpp"
#include "phone/media_io.hpp"
#include "phone/phone.hpp"
#include "phone/rx_stats.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr size_t kReadBufferBytes = 16384;
constexpr auto kMicWait = 200ms;
constexpr auto kFramePeriod = 20ms;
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
    if (!g.media || g.state == "held" || g.state == "ended") return {};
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
    // A teardown that came while the devices opened has closed the call's audio for good.
    if (g.state != "ended") {
      if (g.recorder) {
        auto rec = g.recorder;
        (*opened)->SetMonitor([rec](std::span<const int16_t> l, std::span<const int16_t> r) { rec->Add(l, r); });
      }
      old = std::exchange(g.stream, *opened);
    }
  }
  if (old) old->Close();
  return {};
}

void Call::closeAudio() {
  std::shared_ptr<audio::Stream> s;
  {
    std::lock_guard lk(mu);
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

void Call::rxLoop(const Context& ctx) {
  auto m = media();
  if (!m) return;
  auto decoder = media::PcmDecoder::create(m->reader);
  if (!decoder) {
    log::error("decoder", "err", decoder.error());
    return;
  }
  const int ch = std::max(m->codec.channels, 1);
  std::vector<uint8_t> buf(kReadBufferBytes);
  std::vector<int16_t> mono;
  while (!ctx.done()) {
    auto n = (*decoder)->read(ctx, buf);
    if (!n) {
      if (!media::isEndOfMedia(n.error()) && !ctx.done()) log::debug("rx", "err", n.error());
      return;
    }
    if (*n == 0) continue;
    if (m->header) {
      if (auto h = m->header()) stats->update(h->sequence, h->timestamp);
    }
    bytesToMono(std::span<const uint8_t>(buf.data(), *n), ch, mono);
    if (auto s = getStream()) s->WriteRemote(mono);
  }
}

void Call::txLoop(const Context& ctx) {
  auto m = media();
  if (!m) return;
  auto encoder = media::PcmEncoder::create(m->writer);
  if (!encoder) {
    log::error("encoder", "err", encoder.error());
    return;
  }
  const size_t frame = m->codec.clockRate / 50;
  const int ch = std::max(m->codec.channels, 1);
  const std::vector<int16_t> silence(frame, 0);
  std::vector<uint8_t> out;
  out.reserve(frame * static_cast<size_t>(ch) * 2);
  auto nextTick = std::chrono::steady_clock::now();
  while (!ctx.done()) {
    audio::Frame mic;
    bool haveMic = false;
    if (auto s = getStream()) {
      auto got = s->Mic().receive(ctx, kMicWait);
      if (got.status == audio::MicQueue::Status::Cancelled) return;
      if (got.status == audio::MicQueue::Status::Closed) {
        // A hold or reopen replaced the stream: fetch the new one. A stream closed in place (the engine
        // shutting down) must not make this spin.
        if (getStream() == s && ctx.waitFor(kFramePeriod)) return;
        continue;
      }
      if (got.status == audio::MicQueue::Status::Frame) {
        mic = std::move(got.frame);
        haveMic = true;
      }
    } else {
      nextTick = std::max(nextTick + kFramePeriod, std::chrono::steady_clock::now() - kFramePeriod);
      if (ctx.waitFor(nextTick - std::chrono::steady_clock::now())) return;
    }
    const bool useMic = haveMic && mic.size() == frame && !muted();
    monoToFrame(useMic ? std::span<const int16_t>(mic) : std::span<const int16_t>(silence), ch, out);
    stats->addTx();
    if (Error err = (*encoder)->write(out)) {
      if (!ctx.done()) log::debug("tx", "err", err);
      return;
    }
  }
}

void Phone::ApplyAudio() {
  for (const auto& c : list()) c->reopenAudio();
}

}  // namespace tesk::phone
