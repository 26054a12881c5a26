#pragma once
// What the user reads of a failure: a Portuguese sentence chosen from what happened (the error's kind, the
// system's error number, the far end's SIP status) that says what to do, with the file or port it concerned.
#include <string>

#include "base/error.hpp"

namespace tesk {

// The sentence for `err`; an error of unknown kind comes back as its text, to be shown after its caller's
// Portuguese lead-in. The text itself is never searched: a reason phrase or a file name cannot change the
// sentence chosen.
std::string userErrorText(const Error& err);

// What a final SIP status means, in a few Portuguese words ("ocupado", "destino não resolvido").
std::string sipStatusMeaning(int status);

}  // namespace tesk
