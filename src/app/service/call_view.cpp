/*
 * Reads call snapshots into CallView and builds the empty snapshot and the caller label. One
 * template reader serves both JSON flavours, so the two overloads behave identically.
 */
#include "app/service/call_view.hpp"

namespace tesk::app {

namespace {

template <typename J>
std::string text(const J& info, const char* key) {
  // Only a string member counts; absent, null or numeric members give "".
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <typename J>
CallView read(const J& info) {
  CallView v;
  // A non-object such as null or an array gives an all-empty view with missed false.
  if (!info.is_object()) return v;
  v.id = text(info, "id");
  v.direction = text(info, "direction");
  v.state = text(info, "state");
  v.number = text(info, "number");
  v.name = text(info, "name");
  auto missed = info.find("missed");
  // Only a real boolean true sets missed; the text "true" or the number 1 leave it false.
  v.missed = missed != info.end() && missed->is_boolean() && missed->template get<bool>();
  return v;
}

}  // namespace

CallView CallView::from(const nlohmann::json& info) { return read(info); }
CallView CallView::from(const nlohmann::ordered_json& info) { return read(info); }

nlohmann::ordered_json emptyCallInfo() {
  // Holds more keys than CallView reads (times, flags, codec, cause), in this order.
  return {{"id", ""},        {"direction", ""},  {"number", ""},    {"name", ""},       {"state", ""},
          {"startTime", 0},  {"answerTime", 0},  {"endTime", 0},    {"muted", false},   {"recording", false},
          {"codec", ""},     {"secure", false},  {"missed", false}, {"rejected", false}, {"dnd", false},
          {"cause", ""}};
}

std::string callerLabel(const CallView& call) {
  // Name "Ana", number "100" gives "Ana (100)"; name "100" or an empty name gives "100".
  if (!call.name.empty() && call.name != call.number) return call.name + " (" + call.number + ")";
  return call.number;
}

}  // namespace tesk::app
