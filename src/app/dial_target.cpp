/*
 * Scans the texts in order, lower-casing a copy only to match the prefixes, then slices the target
 * from the original text, so the returned target keeps its letter case.
 */
#include "app/dial_target.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tesk::app {

std::string dialTarget(const std::vector<std::string>& texts) {
  struct Prefix {
    std::string_view text;
    bool sip;
  };
  static constexpr Prefix prefixes[] = {{"sips:", true}, {"sip:", true}, {"tel:", false}, {"callto:", false}};
  for (const std::string& t : texts) {
    std::string low(t);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Prefix& p : prefixes) {
      if (!low.starts_with(p.text)) continue;
      std::string rest = t.substr(p.text.size());
      if (rest.starts_with("//")) rest.erase(0, 2);
      rest = rest.substr(0, rest.find(';'));
      rest = rest.substr(0, rest.find('?'));
      return p.sip ? "sip:" + rest : rest;
    }
  }
  return {};
}

}  // namespace tesk::app
