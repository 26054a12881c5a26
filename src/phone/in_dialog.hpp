#pragma once
// Requests this phone sends inside a call's dialog: DTMF by INFO, REFER for transfers.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings.hpp"
#include "sip/message.hpp"

namespace tesk::phone {

// "Signal=5\r\nDuration=160\r\n".
std::string infoDTMFBody(char digit);
// An INFO to target carrying one digit as application/dtmf-relay.
sip::Message infoDTMFRequest(const sip::Uri& target, char digit);

// "sip:user@host[:port]" of the account, for Referred-By.
std::string referredByURI(const config::Account& account);
// A REFER to target with Refer-To (as given) and Referred-By.
sip::Message referRequest(const sip::Uri& target, std::string_view referTo, std::string_view referredBy);

// The consultation call's side of an attended transfer.
struct ReplacesTarget {
  sip::Uri uri;
  std::string replaces;  // "callid;to-tag=remote;from-tag=local", unescaped
};
// From the INVITE and its final response: outgoing means this phone sent the INVITE.
// Errors "a chamada de destino não foi atendida" (no final response) and "diálogo de destino incompleto".
Result<ReplacesTarget> replacesTarget(const sip::Message& invite, const sip::Message* finalResponse, bool outgoing);
// "<uri?Replaces=escaped>".
std::string attendedReferTo(const ReplacesTarget& t);
// The value of the first "tag" parameter of a From or To header; empty when there is none.
std::string tagOf(const sip::Message& m, std::string_view header);

}  // namespace tesk::phone
