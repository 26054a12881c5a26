/*
 * Builds the requests this phone sends inside an established dialog: INFO carrying one DTMF digit,
 * and REFER for transfers. For an attended transfer, replacesTarget reads the consultation call's
 * INVITE and its final response for the Call-ID and both dialog tags. attendedReferTo then puts
 * these, escaped, as a Replaces header on the far party's URI. That string is handed to
 * referRequest as Refer-To, next to the account URI that referredByURI builds.
 */
#include "phone/in_dialog.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "phone/server_address.hpp"

namespace tesk::phone {

std::string infoDTMFBody(char digit) {
  std::string body = "Signal=";
  body += digit;
  body += "\r\nDuration=160\r\n";
  return body;
}

sip::Message infoDTMFRequest(const sip::Uri& target, char digit) {
  auto m = sip::Message::request("INFO", target);
  m.setBody(infoDTMFBody(digit), "application/dtmf-relay");
  return m;
}

std::string referredByURI(const config::Account& account) {
  return "sip:" + account.Username + "@" + domainHostPort(account.Domain);
}

sip::Message referRequest(const sip::Uri& target, std::string_view referTo, std::string_view referredBy) {
  auto m = sip::Message::request("REFER", target);
  m.appendHeader("Refer-To", referTo);
  m.appendHeader("Referred-By", "<" + std::string(referredBy) + ">");
  return m;
}

std::string tagOf(const sip::Message& m, std::string_view header) {
  auto v = m.header(header);
  if (!v) return {};
  auto na = sip::NameAddr::parse(*v);
  if (!na) return {};
  auto tag = na->params.get("tag");
  return tag ? std::string(*tag) : std::string();
}

Result<ReplacesTarget> replacesTarget(const sip::Message& invite, const sip::Message* finalResponse, bool outgoing) {
  if (!finalResponse) return fail("a chamada de destino não foi atendida");
  std::string callId(invite.header("Call-ID").value_or(""));
  // The tag this phone chose sits in the From of its own INVITE when outgoing, and in the To of
  // its final response when incoming; the far end's tag is on the opposite side.
  std::string remoteTag = outgoing ? tagOf(*finalResponse, "To") : tagOf(invite, "From");
  std::string localTag = outgoing ? tagOf(invite, "From") : tagOf(*finalResponse, "To");
  if (callId.empty() || remoteTag.empty() || localTag.empty()) return fail("diálogo de destino incompleto");
  auto party = outgoing ? invite.to() : invite.from();
  // Replaces travels as a header of a SIP URI; a tel: or other party cannot be named that way.
  if (!party || !party->uri.isSip()) return fail("diálogo de destino incompleto");
  // With Call-ID "abc", remote tag "r1" and local tag "l1", replaces becomes
  // "abc;to-tag=r1;from-tag=l1".
  return ReplacesTarget{party->uri, callId + ";to-tag=" + remoteTag + ";from-tag=" + localTag};
}

std::string attendedReferTo(const ReplacesTarget& t) {
  // The party's URI may carry headers of its own: Replaces joins them, once.
  sip::Uri uri = t.uri;
  // Any Replaces the URI already carried is dropped, in any letter case, so exactly one remains.
  std::erase_if(uri.headers, [](const auto& h) { return text::equalsIgnoreCase(h.first, "Replaces"); });
  uri.headers.emplace_back("Replaces", sip::formEscape(t.replaces));
  return "<" + uri.str() + ">";
}

}  // namespace tesk::phone
