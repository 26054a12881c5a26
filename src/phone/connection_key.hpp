#pragma once
// Which settings changes need a new connection: the account, the network section and the codec lists.
#include <string>

#include "config/settings.hpp"

namespace tesk::phone {

// Equal for two records exactly when a reconnection is not needed between them.
std::string connectionKey(const config::Settings& s);

}  // namespace tesk::phone
