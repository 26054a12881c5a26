#pragma once
// The end cause shown for an outgoing call that did not connect.
#include <string>
#include <string_view>

namespace tesk::phone {

// The cause of a call whose media this side and the far end cannot agree on.
inline constexpr std::string_view kMediaMismatch = "Codec / mídia incompatível";

// A Portuguese cause for the status codes, the time-out and the media failures found in an error text; a
// text that matches nothing gets a general cause (with the SIP status of a refused INVITE), the empty text
// stays empty. The first matching row wins.
std::string humanCause(std::string_view errorText);

}  // namespace tesk::phone
