#include "phone/send_pacer.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
// How long a slot waits for the microphone before it goes out silent.
constexpr auto kMicWait = 200ms;
// Frames the microphone may be ahead of the slots (its clock a little fast, a capture period out of step with
// the turns) before the oldest go.
constexpr std::size_t kMicLead = 2;
// A sender held up longer than this (a suspended machine) starts a fresh count instead of sending a flood.
constexpr auto kMaxCatchUp = 1s;
}  // namespace

SendPacer::SendPacer(Clock::time_point start) : due_(start) {}

bool SendPacer::step(Clock::time_point now, audio::MicQueue* mic, const Send& send) {
  if (now - due_ > kMaxCatchUp) due_ = now;
  if (mic) {
    // Audio beyond what the due slots and a small lead take is for moments already sent (as silence, while
    // the microphone held it back): only the newest is kept.
    std::size_t slots = due_ <= now ? static_cast<std::size_t>((now - due_) / kFramePeriod) + 1 : 0;
    for (std::size_t n = mic->size(); n > slots + kMicLead; --n) (void)mic->tryReceive();
  }
  for (; due_ <= now; due_ += kFramePeriod) {
    audio::MicQueue::Received got{audio::MicQueue::Status::TimedOut, {}};
    if (mic) got = mic->tryReceive();
    if (got.status == audio::MicQueue::Status::Closed) mic = nullptr;  // a hold or reopen closed the stream
    if (mic && got.status == audio::MicQueue::Status::TimedOut && now - due_ < kMicWait) break;
    if (!send(got.status == audio::MicQueue::Status::Frame ? &got.frame : nullptr)) return false;
  }
  return true;
}

}  // namespace tesk::phone
