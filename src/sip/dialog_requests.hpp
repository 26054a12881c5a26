#pragma once
// Small pieces of request handling shared by the dialogs and the layer's serving.
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sip/message.hpp"
#include "sip/transaction.hpp"

namespace tesk::sip {

// 401 or 407.
bool isChallenge(const Message& response);
// The Authorization and Proxy-Authorization headers of a request: what the ACK of a 2xx to an INVITE carries
// again (RFC 3261 13.2.2.4).
std::vector<Header> credentialsOf(const Message& request);
// Adds those headers to the ACK.
void addCredentials(Message& ack, const std::vector<Header>& credentials);

// Methods whose request moves the dialog's remote target and carries our Contact.
bool isTargetRefresh(std::string_view method);
// Carries what the caller put in a request (headers, body) into the one the dialog built, leaving out the
// headers the dialog and the agent own.
void copyCallerParts(const Message& from, Message& to);

// Answers a request this phone does not serve: 405 with Allow for the known methods it does not take,
// 603 for a transfer asked of it, 481 for what needs a dialog or transaction it does not have, 501 for
// methods it does not know.
void refuseUnserved(ServerTransaction& tx, bool inDialog = true);

}  // namespace tesk::sip
