/*
 * Rewords only a no-answer failure into a user sentence ending in aftermath; any other error is
 * returned unchanged.
 */
#include "phone/in_call_failure.hpp"

#include <string>

namespace tesk::phone {

Error inCallFailure(const Error& err, std::string_view aftermath) {
  if (err.kind() != ErrorKind::NoAnswer) return err;
  return fail("o outro lado não respondeu a tempo; " + std::string(aftermath));
}

}  // namespace tesk::phone
