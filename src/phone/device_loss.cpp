#include "phone/device_loss.hpp"

#include "audio/stream.hpp"
#include "phone/call.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

void announceStandIns(const Phone& p, const audio::Stream& stream) {
  for (const auto& name : stream.standIns()) p.emit("error", kStandInPrefix + name + kStandInSuffix);
}

void recoverLostDevice(Call& c) {
  auto stream = c.getStream();
  if (!stream) return;
  auto lost = stream->takeLostDevices();
  if (lost.empty()) return;
  auto reopen = [call = c.shared_from_this(), lost] {
    // The reopened audio tells of the devices it stands in for; only a call left without sound is told here.
    call->reopenAudio();
    if (call->getStream() || call->State() != "active") return;
    for (const auto& name : lost) call->phone().emit("error", kLostPrefix + name + kLostSuffix);
  };
  if (c.phone().spawn(reopen)) reopen();  // no thread to be had: here, then
}

}  // namespace tesk::phone
