#pragma once
// The rhythm of a call's outgoing audio: one frame for every 20 ms of the wall clock, so that the packets and
// their RTP timestamps (which count the frames sent) keep to it whatever the microphone does. A slot goes out
// when its time comes, with the microphone's next frame or, when none is there, with silence: it never waits for
// the microphone, so packets leave evenly however the microphone hands over its audio. The audio that comes late
// for a silent slot is sent in the next slots, adding to the delay (a jitter buffer that grows on an underrun),
// up to a bound that follows the microphone's blocks: 60 ms for a microphone that hands over a frame or two at
// a time, up to about a block for one that hands over large blocks, so their audio goes out evenly instead of
// in bursts. Past that bound the late audio is dropped, right where the silence went out, so the sound breaks
// at that one place only. A delay that the microphone no longer needs is trimmed away. The clock starts with the
// first packet: nothing is owed before it. A sender held up briefly sends what it owes two packets at a time,
// never more within 10 ms (judged at each send); slots that a longer hold-up (a stalled process, a suspended
// machine) made later than that allows are skipped, and the RTP timestamps step over them, so the far end never
// sees a burst and the timestamps keep to the sampling clock. The turns may come from anywhere (the audio
// devices' periods, in bursts or not at all, the far end's packets, and the call's media thread, woken for a
// slot that no other turn sent by its time): the slots follow this clock alone. Turns that come in step with
// the frames pull the slots' phase to just before them, so that they send every slot and the media thread
// sleeps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "audio/stream_mic.hpp"
#include "base/clock.hpp"

namespace tesk::phone {

// The length of one frame of call audio.
inline constexpr std::chrono::milliseconds kFramePeriod{20};

// A slot that leaves later than this after its time is late; the media thread sends it then.
inline constexpr std::chrono::milliseconds kSlotMargin{4};

class SendPacer {
 public:
  // Sends one frame: the microphone's, or silence when given none. When it left, or none when sending failed.
  using Send = std::function<std::optional<Clock::time_point>(const audio::Frame* frame)>;
  // Slots that went unsent: the stream's timestamps step over them.
  using Skip = std::function<void(std::size_t slots)>;
  // Who gives the turn: a source with a beat of its own (the playback period, the far end's packet), another
  // (the capture period), or the media thread woken by lateAt().
  enum class Turn { Beat, Other, Alarm };

  SendPacer() = default;

  // Sends what is due by `now`. `mic` is the call's microphone queue, or none while the call has no stream.
  // False once a send failed.
  bool step(Clock::time_point now, audio::MicQueue* mic, const Send& send, const Skip& skip = {},
            Turn by = Turn::Other);

  // When the next slot is late if no turn has sent it: whoever waits for the audio devices' turns sends
  // it then itself. None before the first packet, which the first turn sends.
  std::optional<Clock::time_point> lateAt() const;

 private:
  void startStream(audio::MicQueue* mic);
  // Notes how many frames the microphone handed over since the last step.
  void noteArrivals(Clock::time_point now, std::size_t queued);
  // The most frames the queue may hold once late audio came: how far the sending may fall behind.
  std::size_t lateRoom() const;
  void takeLateAudio(audio::MicQueue& mic);
  void trimStandingBacklog(Clock::time_point now, audio::MicQueue& mic, std::size_t slots);
  void skipStalled(Clock::time_point now, const Skip& skip);
  void followBeat(Clock::time_point now);

  bool started_ = false;               // the first packet went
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
  bool lastByAlarm_ = false;     // the last slot went out on the media thread's alarm
  std::optional<Clock::time_point> lastBeat_;  // the last turn of a source with a beat
};

}  // namespace tesk::phone
