#pragma once
// The rhythm of a call's outgoing audio: one frame for every 20 ms of the wall clock, so that the packets and
// their RTP timestamps (which count the frames sent) keep to it whatever the microphone does. A slot takes the
// microphone's next frame; a slot that waited too long for one goes out silent, and until the microphone's
// first frame (a device still starting) every slot goes out silent on time. The audio that comes late for
// such a slot is sent in the next slots, adding to the delay, up to a small bound (a jitter buffer that grows
// on an underrun); past that bound it is dropped, right where the silence went out, so the sound breaks at
// that one place only. A microphone that hands over its audio in large late blocks thus neither runs the far
// end's jitter buffer up nor makes us send more than real time, and a block that comes early after a late one
// never loses audio.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  void startStream(audio::MicQueue* mic);
  void takeLateAudio(audio::MicQueue& mic);
  void trimStandingBacklog(Clock::time_point now, audio::MicQueue& mic, std::size_t slots);

  Clock::time_point due_;              // the next slot
  audio::MicQueue* mic_ = nullptr;     // the stream whose audio is counted below
  bool fresh_ = true;                  // nothing of this stream sent yet
  std::size_t late_ = 0;               // slots sent silent since the microphone last had audio
  std::size_t delay_ = 0;              // frames of late audio kept rather than dropped
  std::size_t lowWater_ = SIZE_MAX;    // the fewest frames left queued after a turn in this window
  Clock::time_point windowEnd_;
};

}  // namespace tesk::phone
