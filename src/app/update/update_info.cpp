/*
 * Turns an update check result into the front end's JSON object in a fixed field order, leaving
 * out empty texts.
 */
#include "app/update/update_info.hpp"

namespace tesk::app {

nlohmann::ordered_json toJson(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["supported"] = info.Supported;
  j["available"] = info.Available;
  if (!info.Version.empty()) j["version"] = info.Version;
  if (!info.Notes.empty()) j["notes"] = info.Notes;
  j["writable"] = info.Writable;
  if (!info.Error.empty()) j["error"] = info.Error;
  return j;
}

}  // namespace tesk::app
