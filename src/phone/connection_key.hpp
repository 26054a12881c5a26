#pragma once
// Which settings changes reach the connection, and how far. The line (the agent and its bound transport)
// is kept unless what it is made of changes; the registration is renewed on that line unless what the
// REGISTER carries changes; everything else (codecs, media, names, timeouts) applies to the next call.
#include <string>

#include "config/settings.hpp"

namespace tesk::phone {

// Equal for two records exactly when the line made for one serves the other too (on the same route).
std::string lineKey(const config::Settings& s);
// Equal for two records exactly when a new registration is not needed between them; it covers lineKey.
std::string registrationKey(const config::Settings& s);

}  // namespace tesk::phone
