#pragma once
// The cause of a failed connection attempt as the status shows it after its Portuguese lead-in
// ("Sem registro: ", "Erro: ", "Não foi possível abrir a porta SIP: ").
#include <string>

#include "base/error.hpp"
#include "config/settings.hpp"

namespace tesk::phone {

// The settings field whose server the REGISTER goes to: the outbound proxy when there is one.
std::string_view serverField(const config::Account& account);

// A refused or unanswered REGISTER in a few words, other causes as plainCause gives them. A cause the user can
// mend names the fields to check; serverField is the one that names the server.
std::string friendlyErr(const Error& err, std::string_view serverField = "Domínio / servidor SIP");

// A library's or the system's text as a Portuguese sentence; an unknown text as it is, cut to fit the status.
std::string plainCause(const Error& err);

}  // namespace tesk::phone
