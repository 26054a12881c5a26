#include "audio/engine.hpp"

#include <cstdlib>

#include "audio/device_id.hpp"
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

}  // namespace

Engine::Engine(std::shared_ptr<Backend> backend, Clock& clock)
    : clock_(clock), backend_(std::move(backend)), settings_(zeroAudio()), timers_(clock) {}

Engine::~Engine() { Close(); }

void Engine::Close() {
  StopRinging();
  StopRingback();
  timers_.shutdown();
  closer_.shutdown();  // what is still queued is released here
  std::shared_ptr<Backend> released;
  std::lock_guard lk(mu_);
  released = std::move(backend_);  // devices still open keep the library alive until they are released
}

std::shared_ptr<Backend> Engine::backend() const {
  std::lock_guard lk(mu_);
  return backend_;
}

void Engine::Configure(config::Audio settings) {
  std::lock_guard lk(mu_);
  settings_ = std::move(settings);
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
  return out;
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
  return Player::Start(*b, device, std::move(gen), volume);
}

void Engine::release(std::vector<std::shared_ptr<Player>> players) {
  for (auto& p : players) {
    std::shared_ptr<BackendDevice> device = p->Halt();
    if (!device) continue;
    // A refused job is dropped, and the device released, right here: a full queue or a closed engine.
    (void)closer_.post([device = std::move(device)]() mutable { device.reset(); });
  }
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
