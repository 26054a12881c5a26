#pragma once
// ICE server URLs as the settings give them: "stun:host:port" and "stun:host" (RFC 7064), IPv6 hosts in
// brackets. Only STUN servers are used; TURN and other URLs are refused with a reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::media::webrtc {

struct StunServer {
  std::string host;  // a name or a numeric address, without brackets
  std::uint16_t port = 3478;
  friend bool operator==(const StunServer&, const StunServer&) = default;
};

Result<StunServer> parseStunUrl(std::string_view url);

// The usable STUN servers of a list, in its order; the others are logged and skipped.
std::vector<StunServer> stunServers(const std::vector<std::string>& urls);

}  // namespace tesk::media::webrtc
