#include "audio/sdl_backend.hpp"

#include <SDL2/SDL.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device_id.hpp"
#include "audio/device_names.hpp"

namespace tesk::audio {

namespace {

Error sdlError() {
  const char* text = SDL_GetError();
  return fail(text && *text ? text : "erro desconhecido do SDL");
}

// The open devices that want to hear of their loss, by SDL's device id (ids are process-wide). SDL reports a
// lost device with an event, pushed on its hot-plug or device thread, often with the sound server's own
// lock held: the filter only looks a device up here and tells it, under this lock alone, and never calls
// into SDL. A device leaves the table before it is closed, so no loss reaches a released device.
std::mutex lossMu;
std::map<SDL_AudioDeviceID, std::function<void()>> lossHooks;

// Told of every device that appears; set by the engine, called like the loss hooks.
std::function<void()> arrivalHook;

void deviceLost(SDL_AudioDeviceID id) {
  std::lock_guard lk(lossMu);
  auto it = lossHooks.find(id);
  if (it == lossHooks.end()) return;
  auto hook = std::move(it->second);
  lossHooks.erase(it);  // once per device
  hook();
}

// Nothing reads SDL's event queue: the audio device events are handled as they come and not kept.
int SDLCALL audioEventFilter(void*, SDL_Event* event) {
  if (event->type == SDL_AUDIODEVICEREMOVED) {
    if (event->adevice.which != 0) deviceLost(event->adevice.which);  // 0: a device that was not open
    return 0;
  }
  if (event->type == SDL_AUDIODEVICEADDED) {
    std::lock_guard lk(lossMu);
    if (arrivalHook) arrivalHook();
    return 0;
  }
  return 1;
}

// The names SDL lists now, in its order. SDL lock held.
std::vector<std::string> listedNames(int capture) {
  std::vector<std::string> out;
  int n = SDL_GetNumAudioDevices(capture);
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, capture);
    if (name) out.emplace_back(name);  // else removed while we were listing
  }
  return out;
}

// SDL's device list and open/close calls share global state; every call into it goes through one lock, but
// for the release of a device: SDL closes a device by itself (the slot it frees is the only shared state it
// touches), and waits for the device's thread, which on PulseAudio can take a second or two; no other
// device's open waits for that. Each device keeps the subsystem alive (`owner`) until it is released.
class SdlDevice final : public BackendDevice {
 public:
  SdlDevice(std::shared_ptr<void> owner, std::shared_ptr<std::mutex> sdlMu, DeviceConfig cfg)
      : owner_(std::move(owner)), sdlMu_(std::move(sdlMu)), cfg_(std::move(cfg)) {}
  ~SdlDevice() override {
    if (id_ == 0) return;
    {
      std::lock_guard lk(lossMu);
      lossHooks.erase(id_);
    }
    SDL_CloseAudioDevice(id_);  // waits for the device thread
  }

  Error open() {
    SDL_AudioSpec want{};
    want.freq = cfg_.sampleRate;
    want.format = cfg_.format == SampleFormat::F32 ? AUDIO_F32SYS : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(cfg_.channels);
    want.samples = static_cast<Uint16>(cfg_.sampleRate * cfg_.periodMs / 1000);
    want.callback = &SdlDevice::trampoline;
    want.userdata = this;
    std::string name;
    if (cfg_.id) name = nameFromIdentifier(*cfg_.id);
    SDL_AudioSpec have{};
    std::lock_guard lk(*sdlMu_);
    // The identifier holds the device's stable name; SDL opens it by the name it lists it under now.
    if (cfg_.id) {
      auto listed = listedNames(cfg_.kind == DeviceKind::Capture ? 1 : 0);
      if (auto at = findDevice(name, listed)) name = listed[*at];
    }
    // No changes allowed: SDL converts to and from the device's own format for us.
    id_ = SDL_OpenAudioDevice(cfg_.id ? name.c_str() : nullptr, cfg_.kind == DeviceKind::Capture ? 1 : 0, &want,
                              &have, 0);
    if (id_ == 0) return sdlError();
    if (cfg_.onLost) {
      {
        std::lock_guard loss(lossMu);
        lossHooks.emplace(id_, cfg_.onLost);
      }
      // Lost before its hook was in the table: SDL reports such a device as stopped.
      if (SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED) deviceLost(id_);
    }
    return {};
  }

  Error start() override {
    std::lock_guard lk(*sdlMu_);
    SDL_PauseAudioDevice(id_, 0);
    return {};
  }

  void stop() override {
    std::lock_guard lk(*sdlMu_);
    SDL_PauseAudioDevice(id_, 1);  // takes the device lock, so a running callback has finished
  }

 private:
  static void SDLCALL trampoline(void* self, Uint8* stream, int len) {
    static_cast<SdlDevice*>(self)->onData(stream, len);
  }

  void onData(Uint8* stream, int len) {
    if (len <= 0) return;
    auto bytes = static_cast<std::size_t>(len);
    auto frames = static_cast<std::uint32_t>(bytes / (bytesPerSample(cfg_.format) * cfg_.channels));
    auto* data = reinterpret_cast<std::byte*>(stream);
    if (cfg_.kind == DeviceKind::Playback) {
      std::memset(stream, 0, bytes);  // a callback that writes nothing plays silence
      cfg_.callback(std::span<std::byte>(data, bytes), {}, frames);
    } else {
      cfg_.callback({}, std::span<const std::byte>(data, bytes), frames);
    }
  }

  std::shared_ptr<void> owner_;
  std::shared_ptr<std::mutex> sdlMu_;
  DeviceConfig cfg_;
  SDL_AudioDeviceID id_ = 0;
};

class SdlBackend final : public Backend, public std::enable_shared_from_this<SdlBackend> {
 public:
  SdlBackend() : mu_(std::make_shared<std::mutex>()) {}
  ~SdlBackend() override {
    if (initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  Error init() {
    std::lock_guard lk(*mu_);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdlError();
    initialised_ = true;
    // The audio subsystem starts SDL's events with it; the filter goes when they stop.
    SDL_SetEventFilter(audioEventFilter, nullptr);
    return {};
  }

  Result<std::vector<DeviceInfo>> enumerate(DeviceKind kind) override {
    int capture = kind == DeviceKind::Capture ? 1 : 0;
    std::lock_guard lk(*mu_);
    if (SDL_GetNumAudioDevices(capture) < 0) return sdlError();
    std::string defaultName;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // Not every SDL driver knows the system default; then no device is flagged.
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture) == 0 && name) {
      defaultName = name;
      SDL_free(name);
    }
    auto listed = listedNames(capture);
    auto stable = stableDeviceNames(listed);
    std::vector<DeviceInfo> out;
    out.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      DeviceInfo info;
      info.id = identifierFromName(stable[i]);
      info.name = nameFromIdentifier(info.id);
      info.isDefault = !defaultName.empty() && defaultName == listed[i];
      out.push_back(std::move(info));
    }
    return out;
  }

  void onDeviceArrival(std::function<void()> hook) override {
    std::lock_guard lk(lossMu);
    arrivalHook = std::move(hook);
  }

  Result<std::unique_ptr<BackendDevice>> open(const DeviceConfig& config) override {
    auto dev = std::make_unique<SdlDevice>(shared_from_this(), mu_, config);
    if (auto err = dev->open()) return err;
    return std::unique_ptr<BackendDevice>(std::move(dev));
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  bool initialised_ = false;
};

}  // namespace

Result<std::shared_ptr<Backend>> OpenSdlBackend() {
  auto backend = std::make_shared<SdlBackend>();
  if (auto err = backend->init()) {
    return err;
  }
  return std::shared_ptr<Backend>(std::move(backend));
}

}  // namespace tesk::audio
