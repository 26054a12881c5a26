#include "phone/device_loss.hpp"

#include <algorithm>
#include <chrono>

#include "audio/engine.hpp"
#include "audio/stream.hpp"
#include "phone/call.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

namespace {
// A sound server may list a device for a while after its loss, and a listed device that fails to open is not
// stood in for: a call left without audio tries again at this pace.
constexpr auto kReopenRetry = std::chrono::milliseconds(500);
}  // namespace

void announceStandIns(const Phone& p, const audio::Stream& stream) {
  for (const auto& name : stream.standInsToTell()) p.emit("error", kStandInPrefix + name + kStandInSuffix);
}

void recoverLostDevice(Call& c) {
  auto stream = c.getStream();
  if (!stream) return;
  audio::Engine* engine = c.phone().engine();
  if (engine && stream->takeDeviceArrival(engine->deviceArrivals())) {
    // A device appeared while the system default stands in for a chosen one: when the chosen one is back, the
    // call's audio reopens on it. The look at the device list waits for the library, so not on this thread.
    auto back = [call = c.shared_from_this(), engine, stream] {
      const auto& wanted = stream->standInFor();
      if (std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return engine->hasDevice(w.first, w.second); }) &&
          call->getStream() == stream) {
        call->reopenAudio();
      }
    };
    if (c.phone().spawn(back)) back();
    return;
  }
  auto lost = stream->takeLostDevices();
  if (lost.empty()) return;
  auto reopen = [call = c.shared_from_this(), lost] {
    // The reopened audio tells of the devices it stands in for; only a call left without sound is told here.
    call->reopenAudio();
    if (call->getStream() || call->State() != "active") return;
    for (const auto& name : lost) call->phone().emit("error", kLostPrefix + name + kLostSuffix);
    // Until the audio opens (on the system default once the list has caught up) or the call leaves "active".
    while (call->phone().clock().sleep(call->done(), kReopenRetry) && call->State() == "active" &&
           !call->getStream()) {
      call->reopenAudio();
    }
  };
  if (c.phone().spawn(reopen)) reopen();  // no thread to be had: here, then
}

}  // namespace tesk::phone
