#pragma once
// The end cause shown for a call that did not connect.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::phone {

// The cause of a call whose media this side and the far end cannot agree on.
inline constexpr std::string_view kMediaMismatch = "Codec / mídia incompatível";

// A Portuguese cause for an error. An error that carries what happened is judged by that alone: the far
// end's SIP status (by its row of the table, else a general cause naming the status), a request or
// connection without an answer in time (as a 408, RFC 3261 8.1.3.1), the name look-ups, TLS and the
// socket's errno; its text, which may hold a reason phrase or an address of any digits and words, is never
// searched. An error with only a text is matched against the table, first row first; one that matches
// nothing gets the general cause. No error, or a cancelled one, gives the empty text.
std::string humanCause(const Error& err);

}  // namespace tesk::phone
