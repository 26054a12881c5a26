#pragma once
// Finding a SIP status in an error text without mistaking the digits of a port or a range for one.
#include <string_view>
#include <vector>

namespace tesk::phone {

// The SIP statuses an error text carries in the SIP layer's own form: a three-digit code from 100 to 699 that
// opens the text or follows ": ", ", " or "SIP/2.0 ", then a blank (the reason) or the end ("INVITE: 486 Busy
// Here", "register: 401 Unauthorized"). Digits inside a port, a range or any other number are no status.
std::vector<std::string_view> sipStatuses(std::string_view text);

bool carriesSipStatus(std::string_view text, std::string_view code);

}  // namespace tesk::phone
