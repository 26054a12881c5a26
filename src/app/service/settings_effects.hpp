#pragma once
// What a settings change touches beyond the engine's and the phone core's copies.
#include "app/platform/bound_methods.hpp"

namespace tesk::app {

struct SettingsEffects {
  bool reapplyApp = false;       // the marker names the app section
  bool reopenCallAudio = false;  // the marker's audio object names a call-audio key

  friend bool operator==(const SettingsEffects&, const SettingsEffects&) = default;
};

// The marker is the patch of a change, or {"app": true, "audio": true} for a reset.
SettingsEffects settingsEffects(const Json& marker);

// The marker every reset uses.
Json resetMarker();

}  // namespace tesk::app
