#pragma once
// Hand-edited settings files and patches from script strings may hold text that is not valid UTF-8
// (a Latin-1 byte typed into a name, a lone UTF-16 surrogate). Rather than reject the whole
// document, such text is read the way common JSON readers do: each bad part becomes U+FFFD.
#include <string>
#include <string_view>

namespace tesk::config {

// The JSON text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD (one
// byte, one replacement character) and every \u escape of an unpaired surrogate inside a string
// replaced by \ufffd. Everything else is copied unchanged.
std::string lenientJsonText(std::string_view text);

}  // namespace tesk::config
