#pragma once
// Turning what the user typed into the text of a SIP target.
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace tesk::phone {

// Strips tel:/callto:// prefixes, separators (or every non-dial character) and adds the dial prefix;
// SIP URIs and user@host targets are left as they stand.
std::string normalize(std::string_view dialled, const config::Calls& calls);

// The text to parse as the target URI: "sip:" + number + "@" + domain, or the URI itself.
// Empty when nothing is left to dial.
std::string targetText(std::string_view dialled, const config::Settings& s);

// Only digits, "+", "*" and "#" of an extension, blanks at the ends removed first.
std::string keepDialCharacters(std::string_view text);

}  // namespace tesk::phone
