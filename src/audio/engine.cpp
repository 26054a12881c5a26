#include "audio/engine.hpp"

#include <algorithm>
#include <cstdlib>

#include "audio/device_id.hpp"
#include "audio/device_names.hpp"
#include "audio/null_backend.hpp"
#include "audio/sdl_backend.hpp"
#include "base/log.hpp"

namespace tesk::audio {

namespace {

// The section's value before the first Configure: every member at its zero value.
config::Audio zeroAudio() {
  config::Audio a;
  a.InputDevice.clear();
  a.OutputDevice.clear();
  a.RingDevices.reset();
  a.RingOnCallDevice = false;
  a.Ringtone.clear();
  a.CustomRingtone.clear();
  a.RingVolume = 0;
  a.CallVolume = 0;
  a.MicGain = 0;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  a.JitterBufferMs = 0;
  a.DTMFSounds = false;
  a.KeypadSounds = false;
  a.RingbackTone = false;
  a.CallWaitingBeep = false;
  return a;
}

// Fills one list from the backend; on failure the list keeps only the system default entry.
void listKind(Backend& backend, DeviceKind kind, std::vector<Device>& out,
              std::map<std::string, DeviceIdentifier, std::less<>>& ids) {
  auto devices = backend.enumerate(kind);
  if (!devices) {
    log::warn("listar dispositivos", "err", devices.error());
    return;
  }
  for (const auto& d : *devices) {
    auto id = deviceIdText(d.id);
    ids[id] = d.id;
    auto label = displayableName(d.name);
    if (d.isDefault) out.front().Name = std::string(kSystemDefaultLabel) + kLabelJoin + label;
    out.push_back(Device{id, label, d.isDefault});
  }
}

// Lists each stored id that names a present device under another id under the stored one, unless another
// stored id names that device as listed.
void keepStoredIds(std::vector<Device>& list, const std::vector<std::string>& stored) {
  auto listed = [&](std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const Device& d) { return d.ID == id; });
  };
  for (const auto& id : stored) {
    auto wanted = parseDeviceId(id);
    if (!wanted || listed(id)) continue;
    std::vector<std::string> names;  // the real devices, after the pseudo-device
    for (auto it = list.begin() + 1; it != list.end(); ++it) {
      auto parsed = parseDeviceId(it->ID);
      names.push_back(parsed ? nameFromIdentifier(*parsed) : std::string());
    }
    auto at = findDevice(nameFromIdentifier(*wanted), names);
    if (!at) continue;
    auto& entry = list[*at + 1];
    if (std::find(stored.begin(), stored.end(), entry.ID) == stored.end()) entry.ID = id;
  }
}

}  // namespace

Engine::Engine(std::shared_ptr<Backend> backend, Clock& clock)
    : clock_(clock), backend_(std::move(backend)), settings_(zeroAudio()), timers_(clock), closer_(clock) {
  if (backend_) backend_->onDeviceArrival([arrivals = arrivals_] { ++*arrivals; });
  closerLink_->closer = &closer_;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  {
    std::lock_guard lk(closerLink_->mu);
    closerLink_->closer = nullptr;
  }
  StopRinging();
  StopRingback();
  timers_.shutdown();  // the one-shot sounds it drops go to the closer
  const bool devicesLeft = closer_.shutdown();
  std::shared_ptr<Backend> released;
  {
    std::lock_guard lk(mu_);
    released = std::move(backend_);  // devices still open keep the library alive until they are released
  }
  if (!released) return;
  released->onDeviceArrival(nullptr);
  // Devices left to the sound server, or still being released, need the library to the program's end: a
  // release that finishes while the program exits must not be the one that shuts the library down.
  if (devicesLeft) (void)new std::shared_ptr<Backend>(std::move(released));
}

std::shared_ptr<Backend> Engine::backend() const {
  std::lock_guard lk(mu_);
  return backend_;
}

void Engine::Configure(config::Audio settings) {
  std::lock_guard lk(mu_);
  settings_ = std::move(settings);
  // A device chosen anew is told of anew when it is missing.
  std::erase_if(toldMissing_, [&](const std::string& id) {
    return id != settings_.InputDevice && id != settings_.OutputDevice;
  });
}

config::Audio Engine::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

Devices Engine::ListDevices() {
  Devices out{{systemDefaultEntry()}, {systemDefaultEntry()}};
  // Held across the enumeration: a device lookup waits until the list is complete.
  std::lock_guard lk(mu_);
  if (!backend_) return out;
  listKind(*backend_, DeviceKind::Playback, out.Outputs, ids_);
  listKind(*backend_, DeviceKind::Capture, out.Inputs, ids_);
  std::vector<std::string> outputs{settings_.OutputDevice};
  if (settings_.RingDevices) outputs.insert(outputs.end(), settings_.RingDevices->begin(), settings_.RingDevices->end());
  keepStoredIds(out.Outputs, outputs);
  keepStoredIds(out.Inputs, {settings_.InputDevice});
  return out;
}

bool Engine::hasDevice(DeviceKind kind, std::string_view id) {
  auto wanted = devicePtr(id);
  if (!wanted) return true;
  auto b = backend();
  return b && listed(*b, kind, *wanted).value_or(false);
}

std::optional<bool> Engine::listed(Backend& b, DeviceKind kind, const DeviceIdentifier& id) {
  auto devices = b.enumerate(kind);
  if (!devices) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(nameFromIdentifier(d.id));
  return findDevice(nameFromIdentifier(id), names).has_value();
}

std::optional<DeviceIdentifier> Engine::devicePtr(std::string_view id) {
  if (isDefaultDeviceId(id)) return std::nullopt;
  std::lock_guard lk(mu_);
  if (auto it = ids_.find(id); it != ids_.end()) return it->second;
  auto parsed = parseDeviceId(id);
  if (parsed) ids_.emplace(std::string(id), *parsed);
  return parsed;
}

Result<std::shared_ptr<Player>> Engine::newPlayer(std::string_view id, std::unique_ptr<Generator> gen,
                                                  float volume) {
  auto device = devicePtr(id);
  auto b = backend();
  if (!b) return fail("áudio encerrado");
  // What bounds the devices waiting for their release, when sounds start and stop faster than the sound
  // server releases them (calls that ring and are cancelled at once, as SIP scanners make them).
  if (closer_.full()) return fail("áudio ocupado: dispositivos ainda sendo liberados");
  return Player::Start(*b, device, std::move(gen), volume);
}

void Engine::release(std::vector<std::shared_ptr<Player>> players) {
  for (auto& p : players) closer_.post(p->Halt());
}

Result<std::unique_ptr<Engine>> NewEngine() {
  const char* env = std::getenv(kAudioNullEnv);
  if (env && std::string_view(env) == "1") {
    return std::make_unique<Engine>(NullBackend::Make(systemClock()));
  }
  auto backend = OpenSdlBackend();
  if (!backend) return fail(kEngineStartError + backend.error().text());
  return std::make_unique<Engine>(std::move(*backend));
}

}  // namespace tesk::audio
