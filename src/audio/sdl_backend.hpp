#pragma once
// The real audio devices through SDL2's audio subsystem (PulseAudio, PipeWire, ALSA, ...).
// A device's identifier is its stable name (device_names.hpp), so the id text survives restarts, re-enumeration
// and the device being plugged back in.
#include <memory>

#include "audio/backend.hpp"

namespace tesk::audio {

// Initialises SDL's audio subsystem; the error is SDL's own text.
Result<std::shared_ptr<Backend>> OpenSdlBackend();

}  // namespace tesk::audio
