#pragma once
// How a request inside an established call failed, in words the user can act on.
#include <string_view>

#include "base/error.hpp"

namespace tesk::phone {

// err itself, but for a far end that did not answer in time: then an error whose text is the user's sentence,
// followed by aftermath (how the call stands: "a chamada continua sem espera"). Inside a call it is the other
// side that kept silent, never the server the registration talks to, whose words the kind alone would bring.
Error inCallFailure(const Error& err, std::string_view aftermath);

}  // namespace tesk::phone
