#include "phone/connection_key.hpp"

#include <nlohmann/json.hpp>

namespace tesk::phone {

// JSON arrays keep every value unambiguous (no separator inside a field can fake another key).

std::string lineKey(const config::Settings& s) {
  const auto& a = s.Account;
  return nlohmann::json::array({a.Username, a.Domain, a.Server, a.Transport, a.TLSInsecure, a.LocalPort}).dump();
}

std::string registrationKey(const config::Settings& s) {
  const auto& a = s.Account;
  return nlohmann::json::array(
             {lineKey(s), a.Enabled, a.AuthUsername, a.Password, a.RegisterExpires, a.UserAgent})
      .dump();
}

}  // namespace tesk::phone
