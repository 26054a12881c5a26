#pragma once
// The registration status shown to the user.
#include <nlohmann/json.hpp>
#include <string>

namespace tesk::phone {

struct Status {
  std::string State;  // "offline", "connecting", "online" or "error"
  std::string Text;   // the sentence shown to the user

  friend bool operator==(const Status&, const Status&) = default;
};

inline void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::ordered_json{{"state", s.State}, {"text", s.Text}};
}

}  // namespace tesk::phone
