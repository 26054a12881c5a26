#pragma once
// A call's audio devices that are not there: a chosen device missing when the call's audio opens (the system
// default stands in), and one that goes away mid-call (a headset unplugged, the sound server dropping it),
// after which the call's audio reopens. The user hears of each, by the device's name, in an "error" event.
#include <string>

namespace tesk::audio {
class Stream;
}

namespace tesk::phone {

class Call;
class Phone;

// "<prefix><device name><suffix>"
inline constexpr const char* kStandInPrefix = "Dispositivo de áudio indisponível: ";
inline constexpr const char* kStandInSuffix = ". A chamada usa o padrão do sistema.";
inline constexpr const char* kLostPrefix = "Dispositivo de áudio desconectado: ";
inline constexpr const char* kLostSuffix = ". Escolha outro nas configurações.";

// Tells the user of each chosen device whose place the system default takes in the call's new stream, unless
// they were told of it before.
void announceStandIns(const Phone& p, const audio::Stream& stream);

// When the call's stream lost a device, reopens the call's audio on a task of the phone, and tells the user
// when the call is left without sound (the task tries again until it has sound or the call is no longer
// active); when a chosen device that the system default stands in for is back,
// reopens the call's audio on it. Called by the call's media thread, which goes on carrying the call
// (silence out while there is no stream) as the sound server opens the devices.
void recoverLostDevice(Call& c);

}  // namespace tesk::phone
