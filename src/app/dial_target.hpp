#pragma once
// The dial target of a command line or of a followed link (sip:, sips:, tel:, callto:).
#include <string>
#include <vector>

namespace tesk::app {

// The first text that begins, in any letter case, with one of the link prefixes decides: its rest
// (without a leading "//", cut before ";" and then "?") prefixed with "sip:" for SIP links, bare for
// tel: and callto:. Empty when no text matches; later texts are never looked at once one matched.
std::string dialTarget(const std::vector<std::string>& texts);

}  // namespace tesk::app
