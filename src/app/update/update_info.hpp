#pragma once
// The result of an update check, as the front end receives it.
#include <nlohmann/json.hpp>

#include <string>

namespace tesk::app {

inline constexpr const char* kCheckFailedText = "Não foi possível verificar atualizações agora.";

struct UpdateInfo {
  bool Supported = false;
  bool Available = false;
  std::string Version;  // without a leading "v"
  std::string Notes;
  bool Writable = false;
  std::string Error;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// {"supported", "available", "version"?, "notes"?, "writable", "error"?}: empty texts are left out.
nlohmann::ordered_json toJson(const UpdateInfo& info);

}  // namespace tesk::app
