#include "phone/media_pump.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "media/pcm.hpp"
#include "phone/audio_bridge.hpp"
#include "phone/call.hpp"
#include "phone/media_io.hpp"
#include "phone/rx_stats.hpp"
#include "phone/send_pacer.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr size_t kReadBufferBytes = 16384;
// Packets one playback period takes at most; a flood waits for the next period rather than hold the device.
constexpr int kPacketsPerPeriod = 50;
}  // namespace

// The sending half: encodes and sends the frames the pacer lets out.
class MediaPump::Sender {
 public:
  Sender(Call& call, const MediaIO& m, std::unique_ptr<media::PcmEncoder> encoder, Clock& clock)
      : call_(call),
        clock_(clock),
        encoder_(std::move(encoder)),
        frame_(m.codec.clockRate / 50),
        channels_(std::max(m.codec.channels, 1)),
        silence_(frame_, 0) {
    out_.reserve(frame_ * static_cast<size_t>(channels_) * 2);
  }

  // False once writing failed.
  bool step(SendPacer::Turn by) {
    auto s = call_.getStream();
    return pacer_.step(
        clock_.now(), s ? &s->Mic() : nullptr,
        [this](const audio::Frame* f) -> std::optional<Clock::time_point> {
          if (!send(f && f->size() == frame_ ? *f : silence_)) return std::nullopt;
          return clock_.now();
        },
        [this](std::size_t slots) { encoder_->skip(slots); }, by);
  }
  std::optional<Clock::time_point> lateAt() const { return pacer_.lateAt(); }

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
  Clock& clock_;
  std::unique_ptr<media::PcmEncoder> encoder_;
  const size_t frame_;
  const int channels_;
  const std::vector<int16_t> silence_;
  std::vector<uint8_t> out_;
  SendPacer pacer_;  // its clock starts with the first packet
};

MediaPump::MediaPump(Call& call, std::shared_ptr<const MediaIO> media, Clock& clock)
    : call_(call),
      clock_(clock),
      media_(std::move(media)),
      channels_(std::max(media_->codec.channels, 1)),
      payload_(kReadBufferBytes / 2),
      pcm_(kReadBufferBytes),
      lateSlot_(clock) {
  if (auto d = media::PcmDecoder::create(media_->reader)) {
    decoder_ = std::move(*d);
  } else {
    log::error("decoder", "err", d.error());
  }
  if (auto e = media::PcmEncoder::create(media_->writer)) {
    sender_ = std::make_unique<Sender>(call_, *media_, std::move(*e), clock_);
  } else {
    log::error("encoder", "err", e.error());
  }
}

MediaPump::~MediaPump() = default;

audio::DeviceWork MediaPump::deviceWork() {
  auto self = shared_from_this();
  return {[self](audio::Stream& s) { self->beforePlayback(s); }, [self] { self->trySend(SendPacer::Turn::Other); }};
}

bool MediaPump::receiveOne(Clock::time_point deadline, audio::Stream* stream) {
  if (!receiving_) return false;
  media::ReceivedPacket packet;
  // The reader waits on the steady clock.
  auto got = media_->reader->receive(std::chrono::steady_clock::now() + (deadline - clock_.now()), payload_, packet);
  if (!got) {
    if (!media::isEndOfMedia(got.error()) && !call_.done().done()) log::debug("rx", "err", got.error());
    receiving_ = false;
    return false;
  }
  if (!*got) return false;
  call_.stats->update(packet.header.sequence, packet.header.timestamp, packet.ssrc, packet.age);
  // The codec is asked for each packet: a new offer/answer may have moved the call to another one.
  const media::Codec codec = media_->reader->codec();
  if (decoder_ && packet.payloadType == codec.payloadType && decoder_->follow(codec)) {
    size_t n = decoder_->decode(std::span<const uint8_t>(payload_.data(), packet.size), pcm_);
    bytesToMono(std::span<const uint8_t>(pcm_.data(), n), channels_, mono_);
    if (stream) stream->WriteRemote(mono_);
  }
  return true;
}

void MediaPump::beforePlayback(audio::Stream& stream) {
  auto now = clock_.now();
  lastPlayback_ = now.time_since_epoch().count();
  // A turn of the media thread that is still under way keeps what it is taking; this period plays what
  // the queue holds.
  if (std::unique_lock rx(rxMu_, std::try_to_lock); rx) {
    for (int i = 0; i < kPacketsPerPeriod && receiveOne(now, &stream); ++i) {
    }
  }
  trySend(SendPacer::Turn::Beat);  // also keeps the far end's stream going when the microphone stalls
}

void MediaPump::trySend(SendPacer::Turn by) {
  if (std::unique_lock tx(txMu_, std::try_to_lock); tx) sendDue(by);
}

void MediaPump::sendDue(SendPacer::Turn by) {
  if (sender_ && !sender_->step(by)) sender_.reset();
  if (!sender_) return;
  if (auto late = sender_->lateAt()) lateSlot_.set(*late);
}

void MediaPump::watch(const Context& wake, Clock::duration limit) {
  if (!lateSlot_.wait(wake, limit)) return;
  std::lock_guard tx(txMu_);
  sendDue(SendPacer::Turn::Alarm);
}

void MediaPump::turn(const Context& wake) {
  // Turns ride on the far end's packets, which come every 20 ms, and on the slots that none of them sent by
  // their time; the first turn sends the first packet at once.
  Clock::time_point deadline = clock_.now() + kFramePeriod;
  {
    std::lock_guard tx(txMu_);
    if (sender_) deadline = sender_->lateAt().value_or(clock_.now());
  }
  bool packet = false;
  if (receiving_) {
    std::lock_guard rx(rxMu_);
    packet = receiveOne(deadline, call_.getStream().get());
  } else if (!clock_.waitUntil(wake, deadline)) {
    return;
  }
  std::lock_guard tx(txMu_);
  sendDue(packet ? SendPacer::Turn::Beat : SendPacer::Turn::Alarm);
}

bool MediaPump::devicesCarry(Clock::duration within) const {
  auto last = lastPlayback_.load();
  return last != 0 && clock_.now() - Clock::time_point(Clock::duration(last)) < within;
}

}  // namespace tesk::phone
