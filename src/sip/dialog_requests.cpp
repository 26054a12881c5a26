/*
 * Small helpers for requests in and around dialogs. They spot challenge responses and carry a
 * request's Authorization and Proxy-Authorization headers into a later ACK: credentialsOf collects
 * the headers and addCredentials appends them. They also tell which methods refresh the target,
 * merge caller-given headers and body into a request the dialog built, and refuse requests the
 * agent does not serve.
 */
#include "sip/dialog_requests.hpp"

#include <array>

#include "sip/dialog_core.hpp"

namespace tesk::sip {

bool isChallenge(const Message& response) { return response.status() == 401 || response.status() == 407; }

std::vector<Header> credentialsOf(const Message& request) {
  std::vector<Header> out;
  for (const auto& h : request.headers().items()) {
    // Both header names are compared through sameHeader; matching headers keep their request
    // order, and repeats are all kept.
    if (sameHeader(h.name, "Authorization") || sameHeader(h.name, "Proxy-Authorization")) out.push_back(h);
  }
  return out;
}

void addCredentials(Message& ack, const std::vector<Header>& credentials) {
  for (const auto& h : credentials) ack.appendHeader(h.name, h.value);
}

bool isTargetRefresh(std::string_view method) { return method == "INVITE" || method == "UPDATE"; }

void copyCallerParts(const Message& from, Message& to) {
  // These are the headers the dialog or agent fills in itself, so a caller's copy is dropped.
  // Every other header, Contact included, passes through in its original order.
  static constexpr std::array<std::string_view, 8> owned = {"Via",  "From",  "To",           "Call-ID",
                                                            "CSeq", "Route", "Max-Forwards", "Content-Length"};
  for (const auto& h : from.headers().items()) {
    bool skip = false;
    for (auto name : owned) skip = skip || sameHeader(h.name, name);
    if (!skip) to.appendHeader(h.name, h.value);
  }
  // The body of to is always replaced by from's, even when from's is empty.
  to.setBody(from.body());
}

void refuseUnserved(ServerTransaction& tx, bool inDialog) {
  const std::string& m = tx.method();
  // REFER is tested first: inside a dialog it gets 603, and outside one it falls through to the
  // 481 below.
  if (m == "REFER" && inDialog) return tx.respond(603, "Decline");
  if (m == "BYE" || m == "INFO" || m == "UPDATE" || m == "PRACK" || m == "NOTIFY" || m == "REFER") {
    return tx.respond(481, "Call/Transaction Does Not Exist");
  }
  // These known methods get 405 with an Allow header listing kDialogAllow.
  if (m == "SUBSCRIBE" || m == "MESSAGE" || m == "PUBLISH" || m == "REGISTER" || m == "INVITE") {
    Message r = tx.makeResponse(405, "Method Not Allowed");
    r.appendHeader("Allow", kDialogAllow);
    return tx.respond(std::move(r));
  }
  // Any method name not listed above ends here.
  tx.respond(501, "Not Implemented");
}

}  // namespace tesk::sip
