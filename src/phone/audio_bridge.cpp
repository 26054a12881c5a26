// A connected call's audio: its stream on the audio engine and the call's media thread, which receives,
// decodes and plays, and captures, encodes and sends, without handing frames to other threads.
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
constexpr auto kStatsPeriod = 2s;
constexpr auto kStepSlack = 5ms;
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

namespace {

// The sending half of the media thread: at each step (about every 20 ms) every microphone frame that is
// ready leaves as one packet, so frames that came in a burst are sent, not dropped.
class Sender {
 public:
  Sender(Call& call, const MediaIO& m, std::unique_ptr<media::PcmEncoder> encoder)
      : call_(call),
        encoder_(std::move(encoder)),
        frame_(m.codec.clockRate / 50),
        channels_(std::max(m.codec.channels, 1)),
        silence_(frame_, 0) {
    out_.reserve(frame_ * static_cast<size_t>(channels_) * 2);
  }

  // False once writing failed.
  bool step(Clock::time_point now) {
    auto s = call_.getStream();
    if (!s) {
      // No local audio: a silent frame for every 20 ms that passed.
      for (; nextSilence_ <= now; nextSilence_ += kFramePeriod) {
        if (!send(silence_)) return false;
      }
      return true;
    }
    nextSilence_ = now + kFramePeriod;
    int sent = 0;
    for (;;) {
      auto got = s->Mic().tryReceive();
      if (got.status != audio::MicQueue::Status::Frame) break;  // empty, or closed by a hold or reopen
      if (!send(got.frame.size() == frame_ ? got.frame : silence_)) return false;
      ++sent;
    }
    if (sent > 0) {
      lastSent_ = now;
    } else if (now - lastSent_ >= kMicWait) {
      // The microphone stalled: keep the far end's stream alive with a silent frame now and then.
      lastSent_ = now;
      return send(silence_);
    }
    return true;
  }

 private:
  bool send(const std::vector<int16_t>& samples) {
    const bool useMic = &samples != &silence_ && !call_.muted();
    monoToFrame(useMic ? std::span<const int16_t>(samples) : std::span<const int16_t>(silence_), channels_, out_);
    call_.stats->addTx();
    if (Error err = encoder_->write(out_)) {
      if (!call_.done().done()) log::debug("tx", "err", err);
      return false;
    }
    return true;
  }

  Call& call_;
  std::unique_ptr<media::PcmEncoder> encoder_;
  const size_t frame_;
  const int channels_;
  const std::vector<int16_t> silence_;
  std::vector<uint8_t> out_;
  Clock::time_point lastSent_ = std::chrono::steady_clock::now();
  Clock::time_point nextSilence_ = lastSent_;
};

}  // namespace

void Call::runMedia(const Context& wake, const std::function<void()>& onStatsDue) {
  Clock& clock = p_.clock();
  auto nextStats = clock.now() + kStatsPeriod;
  auto m = media();
  if (!m) {
    while (clock.waitUntil(wake, nextStats)) {
      onStatsDue();
      nextStats += kStatsPeriod;
    }
    return;
  }
  std::unique_ptr<media::PcmDecoder> decoder;
  if (auto d = media::PcmDecoder::create(m->reader)) {
    decoder = std::move(*d);
  } else {
    log::error("decoder", "err", d.error());
  }
  std::optional<Sender> sender;
  if (auto e = media::PcmEncoder::create(m->writer)) {
    sender.emplace(*this, *m, std::move(*e));
  } else {
    log::error("encoder", "err", e.error());
  }
  const int ch = std::max(m->codec.channels, 1);
  const uint8_t audioType = m->codec.payloadType;
  std::vector<uint8_t> payload(kReadBufferBytes / 2), pcm(kReadBufferBytes);
  std::vector<int16_t> mono;
  bool receiving = true;
  // A step sends what the microphone has ready. Steps ride on the far end's packets, which come every
  // 20 ms, so the thread wakes about once per frame; without packets the deadline takes them every 25 ms.
  auto lastStep = std::chrono::steady_clock::now();
  while (!wake.done()) {
    auto deadline = lastStep + kFramePeriod + kStepSlack;
    if (receiving) {
      media::ReceivedPacket packet;
      auto got = m->reader->receive(deadline, payload, packet);
      if (!got) {
        if (!media::isEndOfMedia(got.error()) && !wake.done()) log::debug("rx", "err", got.error());
        receiving = false;
      } else if (*got) {
        stats->update(packet.header.sequence, packet.header.timestamp, packet.ssrc);
        if (decoder && packet.payloadType == audioType) {
          size_t n = decoder->decode(std::span<const uint8_t>(payload.data(), packet.size), pcm);
          bytesToMono(std::span<const uint8_t>(pcm.data(), n), ch, mono);
          if (auto s = getStream()) s->WriteRemote(mono);
        }
      }
    } else if (wake.waitFor(deadline - std::chrono::steady_clock::now())) {
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastStep >= kFramePeriod - kStepSlack) {
      if (sender && !sender->step(now)) sender.reset();
      lastStep = now;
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
