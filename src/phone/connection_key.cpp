#include "phone/connection_key.hpp"

#include <nlohmann/json.hpp>

namespace tesk::phone {

std::string connectionKey(const config::Settings& s) {
  // A JSON array keeps every value unambiguous (no separator inside a field can fake another key).
  const auto& a = s.Account;
  const auto& n = s.Network;
  nlohmann::json account = {a.Enabled, a.DisplayName, a.Username, a.AuthUsername, a.Password, a.Domain,
                            a.Server, a.Transport, a.MediaEncryption, a.TLSInsecure, a.RegisterExpires,
                            a.LocalPort, a.UserAgent, a.NoAnswerTimeout};
  nlohmann::json network = {n.StunServers, n.TurnServer, n.TurnUsername, n.TurnPassword, n.ExternalIP,
                            n.RTPPortMin, n.RTPPortMax};
  // An absent list and an empty list count as the same.
  auto list = [](const config::TextList& l) { return l ? nlohmann::json(*l) : nlohmann::json::array(); };
  return nlohmann::json::array({account, network, list(s.Calls.Codecs), list(s.Calls.DisabledCodecs)}).dump();
}

}  // namespace tesk::phone
