#pragma once
// The session description a message carries: the body itself, or the application/sdp part of a multipart
// body (RFC 5621) beside parts this phone does not read, such as an ISUP part of a SIP-I carrier or the
// PIDF-LO of a call that carries a location.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sip/message.hpp"
#include "sip/transaction.hpp"

namespace tesk::sip {

// The body types this phone reads, for Accept headers.
inline constexpr const char* kAcceptedBodies = "application/sdp, multipart/mixed, multipart/alternative";

struct SessionBody {
  std::string sdp;          // empty when the body holds no session description
  std::string unsupported;  // the type of a part the sender requires handled that this phone cannot read
};

// Reads a message's body. A body without Content-Type counts as SDP. Within multipart bodies (nested ones
// too) the first application/sdp part is taken and the other parts are ignored unless marked
// handling=required; a whole body of another type is required unless marked handling=optional. Fails on a
// multipart body that cannot be taken apart (no boundary, no delimiter, no closing delimiter).
Result<SessionBody> sessionBody(const Message& m);

// The SDP of a body that has to be taken as it came (an answer cannot be refused); empty when unreadable.
std::string sessionDescription(const Message& m);

// Answers a request whose body cannot be served: 400 when it is malformed, 415 with Accept when it requires
// a part this phone cannot read. False when the body is fine and body holds it.
bool refuseUnreadableBody(ServerTransaction& tx, SessionBody& body);

}  // namespace tesk::sip
