#pragma once
// Random identifiers of SIP: Via branches, From/To tags, Call-IDs and digest client nonces.
#include <cstddef>
#include <string>

namespace tesk::sip {

// n random characters from [0-9a-z], from the operating system's cryptographic generator.
std::string randomToken(size_t n);

// "z9hG4bK" followed by a random token, as RFC 3261 17.2.3 wants of a branch.
std::string newBranch();
std::string newTag();
std::string newCallId();
std::string newCnonce();

}  // namespace tesk::sip
