#pragma once
// SIP extensions (option tags, RFC 3261 19.2) and the Require check every request passes (RFC 3261 8.2.2.3).
#include <string>
#include <vector>

#include "sip/message.hpp"
#include "sip/transaction.hpp"

namespace tesk::sip {

// The option tags of request's Require headers that this agent does not implement, each once, in the order
// they came. This agent implements none: no reliable provisional answers (100rel), preconditions, session
// timers or dialog replacement.
std::vector<std::string> unsupportedRequired(const Message& request);

// Answers a request that requires such a tag 420 Bad Extension, naming each in Unsupported; true when it did.
// Never for ACK or CANCEL, which cannot be refused, nor for BYE, which ends the call whatever it requires.
bool refuseUnsupportedExtensions(ServerTransaction& tx);

}  // namespace tesk::sip
