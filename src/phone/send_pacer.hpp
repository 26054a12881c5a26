#pragma once
// The rhythm of a call's outgoing audio: one frame for every 20 ms of the wall clock, so that the packets and
// their RTP timestamps (which count the frames sent) keep to it whatever the microphone does. A slot takes the
// microphone's next frame; a slot that waited too long for one goes out silent, and the audio that comes for
// it later is dropped rather than sent late, so a microphone that hands over its audio in large late blocks
// neither runs the far end's jitter buffer up nor makes us send more than real time.
#include <chrono>
#include <functional>

#include "audio/stream_mic.hpp"
#include "base/clock.hpp"

namespace tesk::phone {

// The length of one frame of call audio.
inline constexpr std::chrono::milliseconds kFramePeriod{20};

class SendPacer {
 public:
  // Sends one frame: the microphone's, or silence when given none. False when sending failed.
  using Send = std::function<bool(const audio::Frame* frame)>;

  explicit SendPacer(Clock::time_point start);

  // Sends what is due by `now`. `mic` is the call's microphone queue, or none while the call has no stream.
  // False once a send failed.
  bool step(Clock::time_point now, audio::MicQueue* mic, const Send& send);

 private:
  Clock::time_point due_;  // the next slot
};

}  // namespace tesk::phone
