#pragma once
// The real audio devices through SDL2's audio subsystem (PulseAudio, PipeWire, ALSA, ...).
// A device's identifier is its SDL name, so the id text survives restarts and re-enumeration.
#include <memory>

#include "audio/backend.hpp"

namespace tesk::audio {

// Initialises SDL's audio subsystem; the error is SDL's own text.
Result<std::shared_ptr<Backend>> OpenSdlBackend();

}  // namespace tesk::audio
