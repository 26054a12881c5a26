// Settings changes and resets, and what follows them: the engine and the phone core get their new
// copies, the app section is applied (always on top, start with the system, shortcuts, link
// handlers), running calls reopen their audio, the tray is rebuilt and the pages hear of it.
#include "app/service/desktop_files.hpp"
#include "app/service/settings_effects.hpp"
#include "app/service/tesk_service.hpp"
#include "base/log.hpp"
#include "base/user_error_text.hpp"
#include "config/json.hpp"

namespace tesk::app {

config::Settings TeskService::GetSettings() { return store->Get(); }

config::Outcome TeskService::SetSettings(const Json& patch) {
  config::Outcome out = store->Patch(patch.dump());
  if (out.error) return out;
  afterSettings(patch, out.settings);
  return out;
}

config::Outcome TeskService::ResetSettings(const std::string& section) {
  config::Outcome out = store->Reset(section);
  // A reset is applied in full even when its save failed; the error is reported afterwards.
  afterSettings(resetMarker(), out.settings);
  return out;
}

void TeskService::afterSettings(const Json& marker, const config::Settings& settings) {
  const SettingsEffects effects = settingsEffects(marker);
  if (core) {
    core->configureAudio(settings.Audio);
    core->configurePhone(settings);
  }
  if (effects.reapplyApp) applyAppSection(settings.App);
  if (effects.reopenCallAudio && core) core->reopenCallAudio();
  refreshTray();
  if (app) app->emitEvent("settings", config::ToJSONValue(settings));
  // Started only now: when the change fails, the record brought back in line with the system must
  // reach the pages after this change's own event, not before it.
  if (effects.reapplyApp) startAutostartTask(settings.App.StartWithSystem);
}

void TeskService::applyAppSettings(const config::Settings& settings) {
  applyAppSection(settings.App);
  startAutostartTask(settings.App.StartWithSystem);
}

void TeskService::applyAppSection(const config::App& a) {
  if (main) main->setAlwaysOnTop(a.AlwaysOnTop);
  registerShortcuts(a);
  if (!programPath.empty()) (void)registerUrlHandlers(programPath, xdgDataHome(), xdgConfigHome());
}

void TeskService::startAutostartTask(bool want) {
  if (app) app->runTask([this, want] { setAutostart(want); });
}

void TeskService::registerShortcuts(const config::App& a) {
  if (!app) return;
  // Two applications at once must not interleave their unregister and register steps.
  std::lock_guard lock(shortcutsMu_);
  for (const std::string& text : shortcuts_) (void)app->removeShortcut(text);
  shortcuts_.clear();
  inactiveShortcuts_.clear();
  const std::pair<std::string, std::function<void()>> wanted[] = {
      {a.ShortcutAnswer, [this] { if (core) core->answer(""); }},
      {a.ShortcutHangup, [this] { if (core) core->hangup(""); }},
      {a.ShortcutShow, [this] { toggleMain(); }},
  };
  for (const auto& [text, action] : wanted) {
    if (text.empty()) continue;
    if (Error err = app->addShortcut(text, action); err) {
      // The settings screen marks the field inactive (AppInfo) and the user hears why at once.
      inactiveShortcuts_[text] = err.text();
      app->emitEvent("error", "Atalho global \"" + text + "\" inativo: " + err.text());
    } else {
      shortcuts_.push_back(text);
    }
  }
}

void TeskService::setAutostart(bool want) {
  if (!autostart) return;
  std::lock_guard lock(autostartMu_);
  if (auto now = autostart->enabled(); now && *now == want) return;
  Error err = want ? autostart->enable() : autostart->disable();
  if (!err) return;
  log::warn("autostart", "want", want, "err", err);
  if (app) app->emitEvent("error", "Não foi possível alterar \"Iniciar com o sistema\": " + userErrorText(err));
  adoptAutostartState();
}

void TeskService::adoptAutostartState() {
  if (!autostart) return;
  auto enabled = autostart->enabled();
  if (!enabled) return;
  if (store->Get().App.StartWithSystem == *enabled) return;
  config::Outcome out = store->Patch(Json{{"app", {{"startWithSystem", *enabled}}}}.dump());
  if (out.error) return;
  if (app) app->emitEvent("settings", config::ToJSONValue(out.settings));
}

}  // namespace tesk::app
