#pragma once
// What carries a connected call's audio: received packets counted, decoded and written into the call's
// stream, and microphone frames encoded and sent. While the call's stream plays, the audio devices' own
// threads do this work (each playback period takes what came in, each capture period sends what it cut),
// so a call adds few wake-ups of its own; without a stream (on hold, no device), or while the devices stall,
// the call's media thread takes turns instead. The send slots keep the call's own clock either way: a slot
// that no device turn sent by its time (periods that come in bursts, a late or paused device) is sent by the
// media thread, which an alarm wakes for that slot only. The clock is the phone's, so tests can move it.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/stream.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/pi_mutex.hpp"
#include "phone/send_pacer.hpp"
#include "phone/slot_alarm.hpp"

namespace tesk::media {
class PcmDecoder;
class PcmEncoder;
}  // namespace tesk::media

namespace tesk::phone {

class Call;
struct MediaIO;

class MediaPump : public std::enable_shared_from_this<MediaPump> {
 public:
  // call must outlive the pump's use: the call closes its stream, and so stops the devices' work, before
  // it goes.
  MediaPump(Call& call, std::shared_ptr<const MediaIO> media, Clock& clock);
  ~MediaPump();

  // The work to hand to a stream's devices.
  audio::DeviceWork deviceWork();

  // The media thread's turn while the devices do not carry the audio: waits for a packet until the next
  // slot is late at most, and takes it, then sends what is due. The first turn sends the first packet.
  void turn(const Context& wake);

  // The media thread's wait while the devices carry the audio: up to `limit`, or until a send slot is late,
  // which it then sends.
  void watch(const Context& wake, Clock::duration limit);

  // Whether a playback period has come within `within`.
  bool devicesCarry(Clock::duration within) const;

 private:
  class Sender;

  // One packet taken off the media, or nothing by `deadline`; false when none came or the media ended.
  // rxMu_ held.
  bool receiveOne(Clock::time_point deadline, audio::Stream* stream);
  void beforePlayback(audio::Stream& stream);
  void sendDue(SendPacer::Turn by);    // txMu_ held
  void trySend(SendPacer::Turn by);    // sendDue unless another thread is sending

  Call& call_;
  Clock& clock_;
  const std::shared_ptr<const MediaIO> media_;
  const int channels_;

  // The media thread runs real-time and waits for these; a device thread of ordinary priority may hold them.
  PiMutex rxMu_;  // one receiver at a time; device threads only try it
  std::unique_ptr<media::PcmDecoder> decoder_;
  std::vector<std::uint8_t> payload_, pcm_;
  std::vector<std::int16_t> mono_;
  std::atomic<bool> receiving_{true};

  PiMutex txMu_;  // one sender at a time; device threads only try it
  std::unique_ptr<Sender> sender_;
  SlotAlarm lateSlot_;  // set by each send to when the next slot would be late

  std::atomic<Clock::duration::rep> lastPlayback_{0};  // steady clock ticks; 0: never
};

}  // namespace tesk::phone
