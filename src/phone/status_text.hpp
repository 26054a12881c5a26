#pragma once
// The cause of a failed connection attempt as the status shows it after its Portuguese lead-in
// ("Sem registro: ", "Erro: ", "Não foi possível abrir a porta SIP: ").
#include <string>

#include "base/error.hpp"

namespace tesk::phone {

// A refused or unanswered REGISTER in a few words, other causes as plainCause gives them.
std::string friendlyErr(const Error& err);

// A library's or the system's text as a Portuguese sentence; an unknown text as it is, cut to fit the status.
std::string plainCause(const Error& err);

}  // namespace tesk::phone
