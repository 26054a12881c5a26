#pragma once
// The tray's picture, tooltip and menu, derived afresh from the status, the settings and the calls.
#include <string>
#include <string_view>
#include <vector>

#include "app/service/call_view.hpp"
#include "config/settings.hpp"

namespace tesk::app {

struct TrayItem {
  enum class Kind { Text, Check, Separator };
  enum class Action { None, Open, Dialer, History, DoNotDisturb, AutoAnswer, Answer, Reject, Hangup, Reconnect, Settings, Quit };
  Kind kind = Kind::Text;
  std::string label;
  Action action = Action::None;
  bool enabled = true;
  bool checked = false;

  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

struct TrayModel {
  std::string iconKey;  // "ringing", "incall", "dnd" or the status state
  std::string tooltip;
  std::vector<TrayItem> menu;
};

TrayModel trayModel(std::string_view statusState, std::string_view statusText, const config::Settings& settings,
                    const std::vector<CallView>& calls);

// The picture a tray icon key shows: busy, dnd, error, offline, online or ringing.
std::string_view trayPictureName(std::string_view iconKey);
// The embedded picture's resource path: the double-size one when it exists, else the single one.
std::string trayPicturePath(std::string_view iconKey, bool (*exists)(const std::string& path));

}  // namespace tesk::app
