// The shell's methods as the pages call them ("main.TeskService.<Method>").
#include "app/service/tesk_service.hpp"
#include "config/json.hpp"

namespace tesk::app {

namespace {

// A settings change answers with the new record, or with the store's error.
Result<Json> settingsResult(const config::Outcome& out) {
  // A failed store change answers with its error alone, not with the record the store handed back.
  if (out.error) return out.error;
  return config::ToJSONValue(out.settings);
}

}  // namespace

void TeskService::bind(BoundMethods& methods) {
  bindShellMethods(methods);
  bindUiMethods(methods);
}

// Answers with the call record kept for the popup's id and the whole current settings. An id with
// no record, such as a popup already closed, gets emptyCallInfo() rather than an error. The record
// is copied under mu_, so converting the settings to JSON happens outside the lock.
Result<Json> TeskService::PopupInfo(const std::string& id) {
  Json call;
  {
    std::lock_guard lock(mu_);
    auto it = popupInfo_.find(id);
    call = it != popupInfo_.end() ? it->second : emptyCallInfo();
  }
  return Json{{"call", std::move(call)}, {"settings", config::ToJSONValue(store->Get())}};
}

// Unknown actions are ignored. "answer" and "reject" pass the id to the core first and then close
// the popup. After an answer the main window may come forward on the call page, as the
// notification setting says.
void TeskService::PopupAction(const std::string& action, const std::string& id) {
  if (action == "open") {
    showMain("call");
  } else if (action == "close") {
    closePopup(id);
  } else if (action == "answer") {
    if (core) core->answer(id);
    closePopup(id);
    if (store->Get().Notifications.FocusWindowOnAnswer) showMain("call");
  } else if (action == "reject") {
    if (core) core->reject(id);
    closePopup(id);
  }
}

void TeskService::bindShellMethods(BoundMethods& m) {
  const std::string p = kMethodPrefix;
  m.bind(p + "AppInfo", [this](const Json&) -> Result<Json> {
    // inactiveShortcuts lets the settings page mark the accelerators that failed to register, with
    // the reason for each.
    return Json{{"version", kAppVersion}, {"platform", "linux"}, {"dataDir", config::Dir()}, {"opus", false},
                {"engine", "tesk-core"}, {"inactiveShortcuts", inactiveShortcuts()}};
  });
  m.bind(p + "GetSettings", [this](const Json&) -> Result<Json> { return config::ToJSONValue(GetSettings()); });
  m.bind(p + "SetSettings", [this](const Json& args) -> Result<Json> {
    // The patch is the first element of the argument array; a missing or non-array argument
    // reaches SetSettings as a JSON null.
    Json patch = args.is_array() && !args.empty() ? args[0] : Json(nullptr);
    return settingsResult(SetSettings(patch));
  });
  m.bind(p + "ResetSettings", [this](const Json& args) -> Result<Json> {
    // A missing or wrongly typed section answers with argAt's error, and nothing is reset.
    auto section = argAt<std::string>(args, 0);
    if (!section) return section.error();
    return settingsResult(ResetSettings(*section));
  });
  m.bind(p + "ShowMain", [this](const Json&) { ShowMain(); return none(); });
  m.bind(p + "HideMain", [this](const Json&) { HideMain(); return none(); });
  m.bind(p + "MinimiseMain", [this](const Json&) { MinimiseMain(); return none(); });
  m.bind(p + "CloseMain", [this](const Json&) { CloseMain(); return none(); });
  m.bind(p + "Quit", [this](const Json&) { Quit(); return none(); });
  m.bind(p + "PendingDial", [this](const Json&) -> Result<Json> { return Json(PendingDial()); });
  m.bind(p + "PopupInfo", [this](const Json& args) -> Result<Json> {
    auto id = argAt<std::string>(args, 0);
    if (!id) return id.error();
    return PopupInfo(*id);
  });
  m.bind(p + "PopupAction", [this](const Json& args) -> Result<Json> {
    // Both arguments are read before either is checked, so a bad action is reported ahead of a bad
    // id.
    auto action = argAt<std::string>(args, 0);
    auto id = argAt<std::string>(args, 1);
    if (!action) return action.error();
    if (!id) return id.error();
    PopupAction(*action, *id);
    return none();
  });
  m.bind(p + "CheckUpdate", [this](const Json&) { return CheckUpdate(); });
  m.bind(p + "InstallUpdate", [this](const Json&) { return InstallUpdate(); });
}

}  // namespace tesk::app
