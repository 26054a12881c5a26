#include "audio/stream.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/engine.hpp"

namespace tesk::audio {

static_assert(std::endian::native == std::endian::little, "device buffers hold little-endian samples");

namespace {

constexpr int kMinRate = 50;  // below this a 20 ms frame holds no sample

int streamRate(const StreamOptions& o) { return o.SampleRate == 0 ? Stream::kDefaultRate : o.SampleRate; }

int jitterMs(const StreamOptions& o) {
  if (o.JitterMs <= 0) return Stream::kDefaultJitterMs;
  return std::min(o.JitterMs, Stream::kMaxJitterMs);
}

std::int16_t sampleAt(std::span<const std::byte> bytes, std::size_t i) {
  std::int16_t s;
  std::memcpy(&s, bytes.data() + i * sizeof s, sizeof s);
  return s;
}

void storeAt(std::span<std::byte> bytes, std::size_t i, std::int16_t s) {
  std::memcpy(bytes.data() + i * sizeof s, &s, sizeof s);
}

}  // namespace

float clamp(float value, float hi) {
  if (value > hi) value = hi;
  if (!(value >= 0)) value = 0;
  return value;
}

std::int16_t sat16(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(v);
}

Stream::Stream(const StreamOptions& o)
    : rate_(streamRate(o)),
      frame_(rate_ / 50),
      prefill_(static_cast<std::size_t>(static_cast<std::int64_t>(rate_) * jitterMs(o) / 1000)),
      maxQueue_(static_cast<std::size_t>(rate_ / 2)),
      echoSup_(o.EchoSuppression),
      noiseGate_(o.NoiseGate),
      ring_(maxQueue_),
      drain_(prefill_, static_cast<std::size_t>(frame_), rate_),
      volume_(clamp(o.Volume, 2)),
      micGain_(clamp(o.MicGain, 4)) {
  // Room for a few device periods, so the capture thread does not allocate in steady state.
  micAcc_.reserve(static_cast<std::size_t>(frame_) * 4 + 4096);
  capBuf_.reserve(4096);
}

Stream::~Stream() { Close(); }

void Stream::SetVolume(float v) { volume_.store(clamp(v, 2)); }
void Stream::SetMicGain(float g) { micGain_.store(clamp(g, 4)); }

void Stream::SetMonitor(Monitor monitor) {
  auto m = monitor ? std::make_shared<const Monitor>(std::move(monitor)) : nullptr;
  std::lock_guard lk(monMu_);
  monitor_.swap(m);
}

std::shared_ptr<const Monitor> Stream::mon() const {
  std::lock_guard lk(monMu_);
  return monitor_;
}

void Stream::SetDeviceWork(DeviceWork work) {
  auto w = std::make_shared<const DeviceWork>(std::move(work));
  std::lock_guard lk(monMu_);
  work_.swap(w);
}

std::shared_ptr<const DeviceWork> Stream::work() const {
  std::lock_guard lk(monMu_);
  return work_;
}

std::pair<Frame, bool> Stream::ReadMic() {
  auto r = mic_.receive();
  return {std::move(r.frame), r.status == MicQueue::Status::Frame};
}

std::size_t Stream::queued() const {
  std::lock_guard lk(mu_);
  return count_;
}

void Stream::WriteRemote(std::span<const std::int16_t> block) {
  if (closed_.load()) return;
  if (auto m = mon()) (*m)({}, block);
  std::lock_guard lk(mu_);
  std::size_t total = count_ + block.size();
  if (total > maxQueue_) {
    // Keep the newest maxQueue - prefill/2 samples; the oldest go first, then the block's own head.
    std::size_t drop = std::min(total, total - maxQueue_ + prefill_ / 2);
    std::size_t fromQueue = std::min(drop, count_);
    head_ = (head_ + fromQueue) % maxQueue_;
    count_ -= fromQueue;
    drain_.tookOut(fromQueue);
    block = block.subspan(drop - fromQueue);
    // A queue that overflowed holds enough to play. Above about 333 ms of jitter the trim leaves less
    // than the prefill, and waiting for it could keep the call silent for good.
    buffering_ = false;
  }
  for (std::int16_t s : block) {
    ring_[(head_ + count_) % maxQueue_] = s;
    ++count_;
  }
  if (!block.empty()) drain_.arrived();
}

void Stream::onPlayback(std::span<std::byte> output, std::span<const std::byte>, std::uint32_t n) {
  if (n == 0 || output.size() < std::size_t{n} * 2) return;
  if (auto w = work(); w && w->beforePlayback) w->beforePlayback(*this);
  float vol = volume_.load();
  {
    std::lock_guard lk(mu_);
    if (buffering_ && count_ < prefill_) {
      drain_.period(count_, n, JitterDrain::Period::Waiting);
      std::fill_n(output.begin(), std::size_t{n} * 2, std::byte{0});
      remoteLevel_.store(0.0f);
      return;
    }
    buffering_ = false;
    const std::size_t level = count_;
    std::size_t k = std::min<std::size_t>(count_, n);
    for (std::size_t i = 0; i < k; ++i) storeAt(output, i, ring_[(head_ + i) % maxQueue_]);
    head_ = (head_ + k) % std::max<std::size_t>(maxQueue_, 1);
    count_ -= k;
    if (k < n) {
      std::fill(output.begin() + static_cast<std::ptrdiff_t>(k * 2), output.begin() + std::ptrdiff_t{n} * 2,
                std::byte{0});
      buffering_ = true;  // underrun: wait for the prefill again
      drain_.period(level, n, JitterDrain::Period::RanDry);
    } else if (drain_.period(level, n, JitterDrain::Period::Played) && count_ > 1) {
      drain_.tookOut(spliceLocked());
    }
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(sampleAt(output, i)) * vol;
    storeAt(output, i, sat16(v));
    sum += static_cast<double>(v) * v;
  }
  remoteLevel_.store(static_cast<float>(std::sqrt(sum / n)));
}

// Takes out the stretch of half a frame to a frame after the last played sample whose end best matches
// what follows it (a whole number of periods for a tone or voiced speech), then cross-fades over a
// quarter frame from the skipped audio into the kept audio, so the seam makes no click. Splicing anywhere
// rather than only in silence also drains during music on hold and a far end that never pauses.
std::size_t Stream::spliceLocked() {
  auto at = [&](std::size_t i) -> std::int16_t& { return ring_[(head_ + i) % maxQueue_]; };
  const auto frame = static_cast<std::size_t>(frame_);
  // A short queue (a device period longer than the excess) leaves at least one sample to fade into.
  const std::size_t longest = std::min(frame, count_ - 1);
  const std::size_t shortest = std::min(std::max<std::size_t>(frame / 2, 1), longest);
  const std::size_t fade = std::min(std::max<std::size_t>(frame / 4, 1), count_ - longest);
  std::size_t skip = longest;
  double bestError = -1;
  for (std::size_t d = longest; d >= shortest; --d) {
    double error = 0;
    for (std::size_t j = 0; j < fade; ++j) {
      double diff = static_cast<double>(at(j)) - static_cast<double>(at(d + j));
      error += diff * diff;
    }
    if (bestError < 0 || error < bestError) {
      bestError = error;
      skip = d;
    }
  }
  for (std::size_t j = 0; j < fade; ++j) {
    float w = static_cast<float>(j + 1) / static_cast<float>(fade + 1);
    float mixed = (1 - w) * static_cast<float>(at(j)) + w * static_cast<float>(at(skip + j));
    at(skip + j) = sat16(std::round(mixed));
  }
  head_ = (head_ + skip) % maxQueue_;
  count_ -= skip;
  return skip;
}

void Stream::onCapture(std::span<std::byte>, std::span<const std::byte> input, std::uint32_t n) {
  if (n == 0 || input.size() < std::size_t{n} * 2 || closed_.load()) return;
  float g = micGain_.load();
  capBuf_.resize(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(sampleAt(input, i)) * g;
    capBuf_[i] = sat16(v);
    sum += static_cast<double>(v) * v;
  }
  float rms = static_cast<float>(std::sqrt(sum / n));

  float t = 1.0f;
  if (noiseGate_) {
    if (rms >= kGateLevel) {
      gateHold_ = rate_ / 4;
    } else if (gateHold_ > 0) {
      gateHold_ -= static_cast<int>(n);
    } else {
      t = 0.0f;
    }
  }
  if (echoSup_) {
    float remote = remoteLevel_.load();
    if (remote > kDuckRemoteLevel && remote * kDuckRatio > rms) t = std::min(t, kDuckFloor);
  }
  for (auto& s : capBuf_) {
    duck_ = duck_ + (t - duck_) * kDuckStep;
    s = static_cast<std::int16_t>(duck_ * static_cast<float>(s));
  }

  micAcc_.insert(micAcc_.end(), capBuf_.begin(), capBuf_.end());
  std::size_t used = 0;
  auto frame = static_cast<std::size_t>(frame_);
  while (micAcc_.size() - used >= frame) {
    Frame f(micAcc_.begin() + static_cast<std::ptrdiff_t>(used),
            micAcc_.begin() + static_cast<std::ptrdiff_t>(used + frame));
    used += frame;
    if (auto m = mon()) (*m)(f, {});
    mic_.offer(std::move(f));
  }
  micAcc_.erase(micAcc_.begin(), micAcc_.begin() + static_cast<std::ptrdiff_t>(used));
  // A period that comes in its rhythm is sent at once. One of a burst (a late block that the library hands
  // over as many periods at once, the first after a long gap) leaves the sending to the next playback period:
  // by then the whole block is queued, and its oldest audio can be told from its newest.
  auto now = std::chrono::steady_clock::now();
  auto period = std::chrono::steady_clock::duration(std::chrono::seconds(n)) / rate_;
  bool inRhythm = now - lastCapture_ >= period / 2 && now - lastCapture_ <= period * 2;
  lastCapture_ = now;
  if (auto w = work(); used > 0 && inRhythm && w && w->afterCapture) w->afterCapture();
}

void Stream::Close() {
  if (closed_.exchange(true)) return;
  // Capture first, so no frame is offered after the queue closes. Once stopped, a device never calls into the
  // stream again, so its release (seconds on some sound servers) need not hold up the hang-up.
  for (auto* device : {&capt_, &play_}) {
    if (!*device) continue;
    (*device)->stop();
    if (release_) {
      release_(std::move(*device));
    } else {
      device->reset();
    }
  }
  mic_.close();
}

Result<std::shared_ptr<Stream>> Engine::OpenStream(const StreamOptions& options) {
  int rate = streamRate(options);
  if (rate < kMinRate) return fail("taxa de amostragem não suportada: " + std::to_string(rate));
  auto b = backend();
  if (!b) return fail("áudio encerrado");
  auto stream = std::make_shared<Stream>(options);
  stream->release_ = [link = closerLink_](std::unique_ptr<BackendDevice> device) {
    {
      std::lock_guard lk(link->mu);
      if (link->closer) {
        link->closer->post(std::move(device));  // never refused: a call keeps its audio however ringing queues
        return;
      }
    }
    device.reset();  // the engine is closed: released here
  };
  Stream* s = stream.get();  // Close stops the devices before the stream is destroyed; stopped, they never call it

  // Read before the devices open, so that a device arriving meanwhile is looked for again.
  stream->arrivalsSeen_ = deviceArrivals();
  DeviceConfig cfg;
  cfg.format = SampleFormat::S16;
  cfg.channels = 1;
  cfg.sampleRate = rate;
  cfg.periodMs = Stream::kPeriodMs;

  cfg.kind = DeviceKind::Playback;
  cfg.callback = [s](std::span<std::byte> out, std::span<const std::byte> in, std::uint32_t n) {
    s->onPlayback(out, in, n);
  };
  cfg.onLost = stream->lossHook(DeviceKind::Playback);
  auto play = openCallDevice(*b, cfg, options.OutputDevice, *stream);
  if (!play) return play.error();
  stream->play_ = std::move(*play);

  cfg.kind = DeviceKind::Capture;
  cfg.callback = [s](std::span<std::byte> out, std::span<const std::byte> in, std::uint32_t n) {
    s->onCapture(out, in, n);
  };
  cfg.onLost = stream->lossHook(DeviceKind::Capture);
  auto capt = openCallDevice(*b, cfg, options.InputDevice, *stream);
  if (!capt) {
    stream->Close();
    return capt.error();
  }
  stream->capt_ = std::move(*capt);
  if (auto err = stream->play_->start()) {
    stream->Close();
    return err;
  }
  if (auto err = stream->capt_->start()) {
    stream->Close();
    return err;
  }
  return stream;
}

}  // namespace tesk::audio
