// The devices of a call stream as the user knows them: opened on the chosen device, or on the system default
// device while the chosen one is not there (a headset unplugged before or during the call), and reported
// when one goes away while open.
#include "audio/device_id.hpp"
#include "audio/devices.hpp"
#include "audio/engine.hpp"
#include "audio/stream.hpp"

namespace tesk::audio {

namespace {

std::size_t slot(DeviceKind kind) { return kind == DeviceKind::Playback ? 0 : 1; }

}  // namespace

Result<std::unique_ptr<BackendDevice>> Engine::openCallDevice(Backend& b, DeviceConfig cfg, std::string_view chosen,
                                                              Stream& stream) {
  cfg.id = devicePtr(chosen);
  std::string& name = stream.deviceNames_[slot(cfg.kind)];
  name = cfg.id ? displayableName(nameFromIdentifier(*cfg.id)) : kSystemDefaultLabel;
  auto device = b.open(cfg);
  if (device && cfg.id) {
    std::lock_guard lk(mu_);
    toldMissing_.erase(std::string(chosen));  // found again: should it go, the user hears of it anew
  }
  // A present device that fails is the user's to hear of; one that is not there is stood in for. A list that
  // cannot be read counts the device as present.
  if (device || !cfg.id || listed(b, cfg.kind, *cfg.id).value_or(true)) return device;
  cfg.id.reset();
  auto standIn = b.open(cfg);
  if (!standIn) return standIn;
  bool untold;
  {
    std::lock_guard lk(mu_);
    untold = toldMissing_.emplace(chosen).second;
  }
  if (untold) stream.standInsToTell_.push_back(name);
  stream.standInFor_.emplace_back(cfg.kind, std::string(chosen));
  stream.standIns_.push_back(std::exchange(name, kSystemDefaultLabel));
  return standIn;
}

bool Stream::takeDeviceArrival(std::uint64_t arrivals) {
  return !standInFor_.empty() && arrivalsSeen_.exchange(arrivals) != arrivals;
}

std::function<void()> Stream::lossHook(DeviceKind kind) const {
  return [lost = lost_, bit = 1u << slot(kind)] { lost->fetch_or(bit); };
}

std::vector<std::string> Stream::takeLostDevices() {
  std::vector<std::string> out;
  unsigned now = lost_->load();
  unsigned lost = now & ~lostTaken_.fetch_or(now);
  for (DeviceKind kind : {DeviceKind::Playback, DeviceKind::Capture}) {
    if (lost & (1u << slot(kind))) out.push_back(deviceNames_[slot(kind)]);
  }
  return out;
}

}  // namespace tesk::audio
