#pragma once
// The snapshot of a call that leaves the phone core with events and the calls list.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tesk::phone {

struct CallInfo {
  std::string ID;
  std::string Direction;  // "in" or "out"
  std::string Number;
  std::string Name;
  std::string State;  // "calling", "early", "ringing", "answering", "active", "held", "ended"
  int64_t StartTime = 0;   // milliseconds since 1970, 0 when unset
  int64_t AnswerTime = 0;
  int64_t EndTime = 0;
  bool Muted = false;
  bool Recording = false;
  std::string Codec;  // upper case, empty without media
  bool Secure = false;
  bool Missed = false;
  bool Rejected = false;
  bool DND = false;
  std::string Cause;
  nlohmann::json Extra;  // an object, or null
};

// Keys in the record's order; "extra" only when it holds something.
void to_json(nlohmann::ordered_json& j, const CallInfo& c);
void to_json(nlohmann::json& j, const CallInfo& c);

// Milliseconds since 1970 (sub-millisecond part dropped), 0 for the unset time.
int64_t ms(std::chrono::system_clock::time_point t);

}  // namespace tesk::phone
