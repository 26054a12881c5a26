#pragma once
// The User-Agent text the phone sends.
#include <string>
#include <string_view>

namespace tesk::phone {

inline constexpr std::string_view kProductName = "Morlind Tesk";

// The program's own User-Agent text; the shell fixes it once at start-up, before the phone connects.
void setDefaultUserAgent(std::string text);
std::string defaultUserAgent();

// The User-Agent value for the account's setting: the default for an empty setting or the bare product name.
std::string userAgentHeader(std::string_view setting);

}  // namespace tesk::phone
