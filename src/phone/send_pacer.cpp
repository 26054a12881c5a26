#include "phone/send_pacer.hpp"

#include <algorithm>

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
// How long a slot waits for the microphone before it goes out silent.
constexpr auto kMicWait = 200ms;
// Frames of late audio kept (sent in later slots) before more is dropped: the most delay an underrun adds.
constexpr std::size_t kMaxKeptLate = 3;
// Frames the microphone may stay ahead of the slots (its clock a little fast) before the oldest go.
constexpr std::size_t kMicLead = 2;
// How long audio must have stood in the queue, never drained below the lead, before it counts as backlog.
constexpr auto kBacklogWindow = 2s;
// A sender held up longer than this (a suspended machine) starts a fresh count instead of sending a flood.
constexpr auto kMaxCatchUp = 1s;

void dropOldest(audio::MicQueue& mic, std::size_t n) {
  for (; n > 0; --n) (void)mic.tryReceive();
}
}  // namespace

SendPacer::SendPacer(Clock::time_point start) : due_(start), windowEnd_(start + kBacklogWindow) {}

void SendPacer::startStream(audio::MicQueue* mic) {
  mic_ = mic;
  fresh_ = true;
  late_ = 0;
  delay_ = 0;
  lowWater_ = SIZE_MAX;
}

// Audio that comes after its slots went out silent: the oldest queued frames are the ones for those slots.
void SendPacer::takeLateAudio(audio::MicQueue& mic) {
  if (late_ == 0) return;
  const std::size_t queued = mic.size();
  if (queued == 0) return;
  const std::size_t kept = std::min(late_, kMaxKeptLate - delay_);
  delay_ += kept;
  // The newest frame always stays: a microphone that comes back after a long silence is not catching up.
  dropOldest(mic, std::min(late_ - kept, queued - 1));
  late_ = 0;
}

// A microphone clock faster than ours (or audio queued before the sending began) leaves frames standing in the
// queue however the blocks come: what stood there over a whole window beyond the lead goes.
void SendPacer::trimStandingBacklog(Clock::time_point now, audio::MicQueue& mic, std::size_t slots) {
  const std::size_t queued = mic.size();
  if (fresh_) {
    if (queued > slots + kMicLead) dropOldest(mic, queued - slots - kMicLead);
    return;
  }
  if (now < windowEnd_) return;
  if (lowWater_ != SIZE_MAX && lowWater_ > kMicLead) dropOldest(mic, std::min(lowWater_ - kMicLead, queued));
  lowWater_ = SIZE_MAX;
  windowEnd_ = now + kBacklogWindow;
}

bool SendPacer::step(Clock::time_point now, audio::MicQueue* mic, const Send& send) {
  if (mic != mic_) startStream(mic);
  if (now - due_ > kMaxCatchUp) {
    due_ = now;
    startStream(mic);
  }
  if (mic) {
    const std::size_t slots = due_ <= now ? static_cast<std::size_t>((now - due_) / kFramePeriod) + 1 : 0;
    trimStandingBacklog(now, *mic, slots);
  }
  for (; due_ <= now; due_ += kFramePeriod) {
    audio::MicQueue::Received got{audio::MicQueue::Status::TimedOut, {}};
    if (mic) {
      takeLateAudio(*mic);  // also for audio that came in while this turn sent silence
      got = mic->tryReceive();
    }
    if (got.status == audio::MicQueue::Status::Closed) mic = nullptr;  // a hold or reopen closed the stream
    const bool frame = got.status == audio::MicQueue::Status::Frame;
    // Before its first audio a microphone is still starting (a sound server may take a while to hand over its
    // first block): its slots go out silent on time, and it owes nothing for them.
    if (mic && !frame && !fresh_) {
      if (now - due_ < kMicWait) break;
      ++late_;
    }
    if (frame) fresh_ = false;
    if (!send(frame ? &got.frame : nullptr)) return false;
  }
  if (mic && !fresh_) lowWater_ = std::min(lowWater_, mic->size());
  return true;
}

}  // namespace tesk::phone
