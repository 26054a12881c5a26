/*
 * Finds SIP status codes in an error text by trying every three-character window. A window is kept
 * when it is three digits starting with 1 to 6, is followed by a blank or the end, and starts the
 * text or follows one of the leads. carriesSipStatus compares the codes found with a given code as
 * text.
 */
#include "phone/sip_status.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tesk::phone {

namespace {
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool followsALead(std::string_view text, size_t at) {
  constexpr std::array<std::string_view, 3> kLeads{": ", ", ", "SIP/2.0 "};
  if (at == 0) return true;
  return std::any_of(kLeads.begin(), kLeads.end(), [&](std::string_view lead) {
    return at >= lead.size() && text.substr(at - lead.size(), lead.size()) == lead;
  });
}
}  // namespace

std::vector<std::string_view> sipStatuses(std::string_view text) {
  std::vector<std::string_view> found;
  // In "INVITE: 486 Busy Here" the window at 8 is kept. In "host:5060 busy", "506" fails because a
  // digit follows it, and "060" fails because no lead comes before it.
  for (size_t at = 0; at + 3 <= text.size(); ++at) {
    std::string_view code = text.substr(at, 3);
    if (!std::all_of(code.begin(), code.end(), isDigit) || code[0] < '1' || code[0] > '6') continue;
    if (at + 3 < text.size() && text[at + 3] != ' ') continue;
    if (followsALead(text, at)) found.push_back(code);
  }
  return found;
}

bool carriesSipStatus(std::string_view text, std::string_view code) {
  auto statuses = sipStatuses(text);
  // The match is on the exact three characters, such as "486".
  return std::find(statuses.begin(), statuses.end(), code) != statuses.end();
}

}  // namespace tesk::phone
