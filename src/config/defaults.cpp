/*
 * Builds the default settings record and the folder paths it needs from environment variables:
 * HOME, XDG_CONFIG_HOME and the sandbox container id. Paths are joined with joinPath.
 */
#include <cstdlib>

#include "config/settings.hpp"

namespace tesk::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as empty, so callers test empty() rather than null.
  return v ? std::string(v) : std::string();
}

}  // namespace

// Empty elements are skipped, then runs of slashes shrink to one. For example, {"/home/u/", "",
// "/x"} first joins to "/home/u//x" and then becomes "/home/u/x"; a trailing slash is kept.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

bool InSandbox() { return !env("APP_SANDBOX_CONTAINER_ID").empty(); }

std::string homeDir() { return env("HOME"); }

std::string defaultRecordingsDir(std::string_view home) {
  if (InSandbox()) return joinPath({home, "Documents", kRecordingsFolderName});
  return joinPath({home, kRecordingsFolderName});
}

std::string Dir() {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = homeDir();
    // With neither XDG_CONFIG_HOME nor HOME set, base stays empty and the result is just the
    // folder name, a relative path.
    if (!home.empty()) base = joinPath({home, ".config"});
  }
  return joinPath({base, kSettingsFolderName});
}

Settings Defaults() {
  Settings s;  // the fixed defaults are the members' initialisers
  s.Audio.RingDevices = std::vector<std::string>{"default"};
  s.Calls.Codecs = std::vector<std::string>{"opus", "PCMA", "PCMU"};
  s.Calls.RecordingsDir = defaultRecordingsDir(homeDir());
  return s;
}

Settings clone(const Settings& s) { return s; }

}  // namespace tesk::config
