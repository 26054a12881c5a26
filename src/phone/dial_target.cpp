/*
 * Turns typed text into a SIP target. normalize trims the text and drops the tel:, callto: and //
 * prefixes. A SIP URI, or anything holding '@', is returned as it stands; otherwise separators
 * (or, with StripNonDigits, every non-dial character) are removed and the dial prefix is added
 * once. targetText then adds "@", the account domain and the sip: scheme.
 */
#include "phone/dial_target.hpp"

#include <regex>

#include "base/text.hpp"
#include "phone/server_address.hpp"

namespace tesk::phone {

namespace {
const std::regex reNonDial(R"([^\d+*#])");
const std::regex reSeparators(R"([\t\n\f\r ().\-])");

// URI schemes are case-insensitive (RFC 3261 19.1.4).
void dropPrefix(std::string_view& s, std::string_view prefix) {
  if (text::startsWithIgnoreCase(s, prefix)) s.remove_prefix(prefix.size());
}

bool isSipUri(std::string_view s) {
  return text::startsWithIgnoreCase(s, "sip:") || text::startsWithIgnoreCase(s, "sips:");
}
}  // namespace

std::string normalize(std::string_view dialled, const config::Calls& calls) {
  std::string_view s = text::trim(dialled);
  dropPrefix(s, "tel:");
  dropPrefix(s, "callto:");
  dropPrefix(s, "//");
  if (isSipUri(s) || s.find('@') != std::string_view::npos) {
    return std::string(s);
  }
  std::string out =
      std::regex_replace(std::string(s), calls.StripNonDigits ? reNonDial : reSeparators, "");
  // With only separators stripped and prefix "0", "tel:(11) 5555-1234" becomes "1155551234", then
  // "01155551234".
  if (!calls.DialPrefix.empty() && !out.starts_with(calls.DialPrefix)) out = calls.DialPrefix + out;
  return out;
}

std::string targetText(std::string_view dialled, const config::Settings& s) {
  std::string t = normalize(dialled, s.Calls);
  if (t.empty()) return t;
  if (!isSipUri(t)) {
    if (t.find('@') == std::string::npos) t += "@" + domainHostPort(s.Account.Domain);
    t = "sip:" + t;
  }
  return t;
}

std::string keepDialCharacters(std::string_view textIn) {
  return std::regex_replace(std::string(text::trim(textIn)), reNonDial, "");
}

}  // namespace tesk::phone
