#pragma once
// The end cause shown for an outgoing call that did not connect.
#include <string>
#include <string_view>

namespace tesk::phone {

// A Portuguese cause for the status codes and the time-out found in an error text; any other text is
// its own cause, the empty text stays empty. The first matching row wins.
std::string humanCause(std::string_view errorText);

}  // namespace tesk::phone
