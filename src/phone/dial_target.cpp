#include "phone/dial_target.hpp"

#include <regex>

#include "base/text.hpp"

namespace tesk::phone {

namespace {
const std::regex reNonDial(R"([^\d+*#])");
const std::regex reSeparators(R"([\t\n\f\r ().\-])");

void dropPrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}
}  // namespace

std::string normalize(std::string_view dialled, const config::Calls& calls) {
  std::string_view s = text::trim(dialled);
  dropPrefix(s, "tel:");
  dropPrefix(s, "callto:");
  dropPrefix(s, "//");
  if (s.starts_with("sip:") || s.starts_with("sips:") || s.find('@') != std::string_view::npos) {
    return std::string(s);
  }
  std::string out =
      std::regex_replace(std::string(s), calls.StripNonDigits ? reNonDial : reSeparators, "");
  if (!calls.DialPrefix.empty() && !out.starts_with(calls.DialPrefix)) out = calls.DialPrefix + out;
  return out;
}

std::string targetText(std::string_view dialled, const config::Settings& s) {
  std::string t = normalize(dialled, s.Calls);
  if (t.empty()) return t;
  if (!t.starts_with("sip:") && !t.starts_with("sips:")) {
    if (t.find('@') == std::string::npos) t += "@" + s.Account.Domain;
    t = "sip:" + t;
  }
  return t;
}

std::string keepDialCharacters(std::string_view textIn) {
  return std::regex_replace(std::string(text::trim(textIn)), reNonDial, "");
}

}  // namespace tesk::phone
