#pragma once
// The pieces of an outgoing INVITE taken from the account settings.
#include <chrono>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace tesk::phone {

// The INVITE's whole time limit: the no-answer time (at least 10 s) and 5 s more.
std::chrono::seconds dialTimeLimit(const config::Account& account);
// "host:port" of account.server with the transport's default port; empty when no server is set.
std::string outboundDestination(const config::Account& account);
// 16 characters from 0-9, a-z and A-Z.
std::string newFromTag();
// The ICE server URLs: the setting split at commas and blanks, empty pieces dropped.
std::vector<std::string> iceURLs(std::string_view stunServers);

}  // namespace tesk::phone
