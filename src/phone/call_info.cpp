/*
 * Turns a CallInfo into JSON, for both ordered and plain nlohmann objects, from one template, and
 * converts wall times to epoch milliseconds.
 */
#include "phone/call_info.hpp"

namespace tesk::phone {

namespace {
template <class J>
void fill(J& j, const CallInfo& c) {
  j = J{{"id", c.ID},
        {"direction", c.Direction},
        {"number", c.Number},
        {"name", c.Name},
        {"state", c.State},
        {"startTime", c.StartTime},
        {"answerTime", c.AnswerTime},
        {"endTime", c.EndTime},
        {"muted", c.Muted},
        {"recording", c.Recording},
        {"codec", c.Codec},
        {"secure", c.Secure},
        {"missed", c.Missed},
        {"rejected", c.Rejected},
        {"dnd", c.DND},
        {"cause", c.Cause}};
  // An Extra that is null, empty, or not an object, such as an array, is left out.
  if (c.Extra.is_object() && !c.Extra.empty()) j["extra"] = c.Extra;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const CallInfo& c) { fill(j, c); }
void to_json(nlohmann::json& j, const CallInfo& c) { fill(j, c); }

int64_t ms(std::chrono::system_clock::time_point t) {
  // The default time point stands for an unset time and maps to 0 rather than to its own epoch
  // count.
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tesk::phone
