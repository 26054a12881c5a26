/*
 * Turns a settings marker into two follow-up flags. Any "app" key asks for the app section to be
 * reapplied. An "audio" key reopens call audio when it is true, or when it is an object naming one
 * of the call-audio keys: {"audio": {"callVolume": 0.5}} sets only reopenCallAudio.
 */
#include "app/service/settings_effects.hpp"

namespace tesk::app {

SettingsEffects settingsEffects(const Json& marker) {
  static constexpr const char* callAudioKeys[] = {"inputDevice", "outputDevice", "callVolume",
                                                  "micGain",     "echoSuppression", "noiseGate"};
  SettingsEffects e;
  if (!marker.is_object()) return e;
  e.reapplyApp = marker.contains("app");
  if (auto audio = marker.find("audio"); audio != marker.end()) {
    // A reset's marker says true: every running call reopens its audio.
    if (audio->is_boolean() && audio->get<bool>()) e.reopenCallAudio = true;
    if (audio->is_object()) {
      for (const char* key : callAudioKeys) e.reopenCallAudio = e.reopenCallAudio || audio->contains(key);
    }
  }
  return e;
}

Json resetMarker() { return Json{{"app", true}, {"audio", true}}; }

}  // namespace tesk::app
