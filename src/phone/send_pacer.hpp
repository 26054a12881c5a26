#pragma once
// The rhythm of a call's outgoing audio: one frame for every 20 ms of the wall clock, so that the packets and
// their RTP timestamps (which count the frames sent) keep to it whatever the microphone does. A slot goes out
// when its time comes, with the microphone's next frame or, when none is there, with silence: it never waits for
// the microphone, so packets leave evenly however the microphone hands over its audio. The audio that comes late
// for a silent slot is sent in the next slots, adding to the delay (a jitter buffer that grows on an underrun),
// up to a bound that follows the microphone's blocks: 60 ms for a microphone that hands over a frame or two at
// a time, up to about a block for one that hands over large blocks, so their audio goes out evenly instead of
// in bursts. Past that bound the late audio is dropped, right where the silence went out, so the sound breaks
// at that one place only. A delay that the microphone no longer needs is trimmed away. A sender held up by a
// busy machine catches up two packets at a time, never more within 10 ms. The turns may come from anywhere (the
// audio devices' periods, in bursts or not at all, and the call's media thread once a slot is late): the slots
// follow this clock alone.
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

  // When the next slot is late if no turn has sent it: whoever waits for the audio devices' turns sends
  // it then itself.
  Clock::time_point lateAt() const;

 private:
  void startStream(audio::MicQueue* mic);
  // Notes how many frames the microphone handed over since the last step.
  void noteArrivals(Clock::time_point now, std::size_t queued);
  // The most frames the queue may hold once late audio came: how far the sending may fall behind.
  std::size_t lateRoom() const;
  void takeLateAudio(audio::MicQueue& mic);
  void trimStandingBacklog(Clock::time_point now, audio::MicQueue& mic, std::size_t slots);

  Clock::time_point due_;              // the next slot
  audio::MicQueue* mic_ = nullptr;     // the stream whose audio is counted below
  bool fresh_ = true;                  // nothing of this stream sent yet
  std::size_t late_ = 0;               // slots sent silent since the microphone last had audio
  std::size_t lowWater_ = SIZE_MAX;    // the fewest frames left queued after a turn in this window
  Clock::time_point windowEnd_;
  std::size_t queuedAfter_ = 0;        // frames left queued after the last step
  std::size_t block_ = 0, lastBlock_ = 0;  // the most frames handed over at once, in this and the last window
  Clock::time_point blockWindowEnd_;
  Clock::time_point sentAt_[2];  // when the last two packets went, the older first
};

}  // namespace tesk::phone
