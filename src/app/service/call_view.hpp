#pragma once
// The parts of a call snapshot (the `call`, `incoming` and `ended` payloads) that the shell reads.
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::app {

struct CallView {
  std::string id;
  std::string direction;  // "in" or "out"
  std::string state;      // "calling", "early", "ringing", "answering", "active", "held", "ended"
  std::string number;
  std::string name;
  bool missed = false;

  // Missing or mistyped members stay empty.
  static CallView from(const nlohmann::json& info);
  static CallView from(const nlohmann::ordered_json& info);
};

// The snapshot of no call: every text empty, every time 0, every flag false.
nlohmann::ordered_json emptyCallInfo();

// "Ana (100)" when the name is set and differs from the number, else the number alone.
std::string callerLabel(const CallView& call);

}  // namespace tesk::app
