#include "phone/send_pacer.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr auto kMicWait = 200ms;
constexpr auto kFramePeriod = 20ms;
}  // namespace

SendPacer::SendPacer(Clock::time_point start) : lastSent_(start), nextSilence_(start) {}

bool SendPacer::step(Clock::time_point now, audio::MicQueue* mic, const Send& send) {
  if (!mic) {
    // No local audio: a silent frame for every 20 ms that passed, on a fresh count after a pause.
    if (now - nextSilence_ > kMicWait) nextSilence_ = now;
    for (; nextSilence_ <= now; nextSilence_ += kFramePeriod) {
      if (!send(nullptr)) return false;
    }
    return true;
  }
  nextSilence_ = now + kFramePeriod;
  int sent = 0;
  for (;;) {
    auto got = mic->tryReceive();
    if (got.status != audio::MicQueue::Status::Frame) break;  // empty, or closed by a hold or reopen
    if (!send(&got.frame)) return false;
    ++sent;
  }
  if (sent > 0) {
    lastSent_ = now;
  } else if (now - lastSent_ >= kMicWait) {
    // The microphone stalled: keep the far end's stream alive with a silent frame now and then.
    lastSent_ = now;
    return send(nullptr);
  }
  return true;
}

}  // namespace tesk::phone
