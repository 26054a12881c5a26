#pragma once
// The rhythm of a call's outgoing audio: which microphone frames, and which silent frames, leave when.
#include <functional>

#include "audio/stream_mic.hpp"
#include "base/clock.hpp"

namespace tesk::phone {

class SendPacer {
 public:
  // Sends one frame: the microphone's, or silence when given none. False when sending failed.
  using Send = std::function<bool(const audio::Frame* frame)>;

  explicit SendPacer(Clock::time_point start);

  // Sends what is due by `now`. `mic` is the call's microphone queue, or none while the call has no stream.
  // False once a send failed.
  bool step(Clock::time_point now, audio::MicQueue* mic, const Send& send);

 private:
  Clock::time_point lastSent_;
  Clock::time_point nextSilence_;
};

}  // namespace tesk::phone
