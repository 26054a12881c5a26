#include "phone/device_loss.hpp"

#include "audio/stream.hpp"
#include "phone/call.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

void announceStandIns(const Phone& p, const audio::Stream& stream) {
  for (const auto& name : stream.standIns()) p.emit("error", kStandInPrefix + name + kStandInSuffix);
}

bool recoverLostDevice(Call& c) {
  auto stream = c.getStream();
  if (!stream) return false;
  auto lost = stream->lostDevices();
  if (lost.empty()) return false;
  // The reopened audio tells of the devices it stands in for; only a call left without sound is told here.
  c.reopenAudio();
  if (c.getStream() || c.State() != "active") return true;
  for (const auto& name : lost) c.phone().emit("error", kLostPrefix + name + kLostSuffix);
  return true;
}

}  // namespace tesk::phone
