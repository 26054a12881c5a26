#include "phone/send_pacer.hpp"

#include <algorithm>
#include <utility>

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
// Frames of late audio kept (sent in later slots) for a microphone that hands over a frame or two at a time.
constexpr std::size_t kMaxKeptLate = 3;
// The most the sending falls behind for a microphone of large blocks: about a 200 ms block and a frame.
constexpr std::size_t kMaxBlockDelay = 12;
// Frames the microphone may stay ahead of the slots (its clock a little fast) before the oldest go.
constexpr std::size_t kMicLead = 2;
// How long audio must have stood in the queue, never drained below the lead, before it counts as backlog.
constexpr auto kBacklogWindow = 2s;
// How long a microphone's largest block is remembered: a block every 2 s is a pattern, not a one-off.
constexpr auto kBlockWindow = 4s;
// A held-up sender sends at most 2 packets in this time, so the far end never sees a burst.
constexpr auto kTwoPackets = 10ms;
// Slots later than this are skipped: what is left owed then goes as the 2 that kTwoPackets lets go at once.
constexpr auto kMostLate = 2 * kFramePeriod;
// Beats within this of a frame apart are in step with the slots.
constexpr auto kBeatJitter = 1ms;
// How long before a beat in step its slot falls, so that its jitter stays within the slot's margin.
constexpr auto kBeatLead = 2ms;

void dropOldest(audio::MicQueue& mic, std::size_t n) {
  for (; n > 0; --n) (void)mic.tryReceive();
}
}  // namespace

void SendPacer::startStream(audio::MicQueue* mic) {
  mic_ = mic;
  fresh_ = true;
  late_ = 0;
  lowWater_ = SIZE_MAX;
  queuedAfter_ = 0;
  block_ = lastBlock_ = 0;
}

void SendPacer::noteArrivals(Clock::time_point now, std::size_t queued) {
  if (now >= blockWindowEnd_) {
    lastBlock_ = std::exchange(block_, 0);
    blockWindowEnd_ = now + kBlockWindow;
  }
  if (queued > queuedAfter_) block_ = std::max(block_, queued - queuedAfter_);
}

// Blocks seen before, not the one that just came: a single late burst keeps 60 ms; blocks that recur are let
// through whole.
std::size_t SendPacer::lateRoom() const {
  return std::clamp(std::max(block_, lastBlock_) + 1, kMaxKeptLate, kMaxBlockDelay);
}

// Audio that comes after its slots went out silent: the oldest queued frames are the ones for those slots. What
// the queue holds beyond the room is late audio that would hold the sending back too far: it goes.
void SendPacer::takeLateAudio(audio::MicQueue& mic) {
  if (late_ == 0) return;
  const std::size_t queued = mic.size();
  if (queued == 0) return;
  const std::size_t room = lateRoom();
  // The newest frame always stays: a microphone that comes back after a long silence is not catching up.
  if (queued > room) dropOldest(mic, std::min({late_, queued - room, queued - 1}));
  late_ = 0;
}

// A microphone clock faster than ours (or audio queued before the sending began) leaves frames standing in the
// queue however the blocks come: what stood there over a whole window beyond the lead goes.
void SendPacer::trimStandingBacklog(Clock::time_point now, audio::MicQueue& mic, std::size_t slots) {
  const std::size_t queued = mic.size();
  if (fresh_) {
    // More than a block is audio queued before the sending began: only the newest of it goes.
    if (queued > slots + kMaxBlockDelay) dropOldest(mic, queued - slots - kMicLead);
    return;
  }
  if (now < windowEnd_) return;
  if (lowWater_ != SIZE_MAX && lowWater_ > kMicLead) dropOldest(mic, std::min(lowWater_ - kMicLead, queued));
  lowWater_ = SIZE_MAX;
  windowEnd_ = now + kBacklogWindow;
}

// Slots that a hold-up of the whole process left owed beyond what may go at once are not sent late: they
// are skipped, their stream's timestamps step over them, and their audio, should it come, is late audio.
void SendPacer::skipStalled(Clock::time_point now, const Skip& skip) {
  if (now - due_ <= kMostLate) return;
  const auto slots = static_cast<std::size_t>((now - due_ - kMostLate + kFramePeriod - Clock::duration(1)) / kFramePeriod);
  due_ += kFramePeriod * static_cast<int>(slots);
  if (mic_ && !fresh_) late_ += slots;
  if (skip) skip(slots);
}

// A beat in step with the frames that comes after the slot the alarm sent, with nothing due: its source comes
// later in the frame than the slots. The slots move to just before the beat, by the shorter way (a gap a little
// longer or shorter than a frame), so its turns send them from then on, the media thread sleeps, and the moves
// of a beat that jitters about the slots' time even out instead of drifting the stream off its timestamps.
void SendPacer::followBeat(Clock::time_point now) {
  const bool inStep = lastBeat_ && now - *lastBeat_ >= kFramePeriod - kBeatJitter &&
                      now - *lastBeat_ <= kFramePeriod + kBeatJitter;
  lastBeat_ = now;
  if (!inStep || !lastByAlarm_ || due_ <= now) return;
  const auto sinceSlot = now - (due_ - kFramePeriod);
  due_ = sinceSlot <= kFramePeriod / 2 ? now + kFramePeriod - kBeatLead : now - kBeatLead;
  lastByAlarm_ = false;
}

bool SendPacer::step(Clock::time_point now, audio::MicQueue* mic, const Send& send, const Skip& skip, Turn by) {
  if (!started_) {
    // The clock starts with the first packet, which this turn sends.
    started_ = true;
    due_ = now;
    windowEnd_ = now + kBacklogWindow;
    blockWindowEnd_ = now + kBlockWindow;
    sentAt_[0] = sentAt_[1] = now - kTwoPackets;
  }
  if (mic != mic_) startStream(mic);
  skipStalled(now, skip);
  if (by == Turn::Beat) followBeat(now);
  if (mic) {
    const std::size_t slots = due_ <= now ? static_cast<std::size_t>((now - due_) / kFramePeriod) + 1 : 0;
    const std::size_t queued = mic->size();
    takeLateAudio(*mic);
    noteArrivals(now, queued);
    trimStandingBacklog(now, *mic, slots);
  }
  // Every slot whose time has come goes now, with or without the microphone's audio; after a hold-up of this
  // thread, the slots it owes go two at a time, judged at each send.
  for (; due_ <= now && now - sentAt_[0] >= kTwoPackets; due_ += kFramePeriod) {
    audio::MicQueue::Received got{audio::MicQueue::Status::TimedOut, {}};
    if (mic) got = mic->tryReceive();
    if (got.status == audio::MicQueue::Status::Closed) mic = nullptr;  // a hold or reopen closed the stream
    const bool frame = got.status == audio::MicQueue::Status::Frame;
    if (frame) fresh_ = false;
    if (mic && !frame && !fresh_) ++late_;  // before its first audio a stream owes nothing
    const auto left = send(frame ? &got.frame : nullptr);
    if (!left) return false;
    now = std::max(now, *left);
    sentAt_[0] = std::exchange(sentAt_[1], now);
    lastByAlarm_ = by == Turn::Alarm;
  }
  if (mic) {
    queuedAfter_ = mic->size();
    if (!fresh_) lowWater_ = std::min(lowWater_, queuedAfter_);
  }
  return true;
}

std::optional<Clock::time_point> SendPacer::lateAt() const {
  if (!started_) return std::nullopt;
  return std::max(due_ + kSlotMargin, sentAt_[0] + kTwoPackets);
}

}  // namespace tesk::phone
