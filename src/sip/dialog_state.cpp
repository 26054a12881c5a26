/*
 * Builds a dialog's state from the messages that create it, then makes requests inside the dialog
 * and checks the ones that arrive. asCaller and asCallee are the only functions here that fill the
 * fields. newRequest and ack both go through baseRequest, and only newRequest advances localSeq_.
 * acceptRemoteSeq, refreshTarget and matches read incoming messages; the first two update
 * remoteSeq_ and remoteTarget_.
 */
#include "sip/dialog_state.hpp"

#include <algorithm>

namespace tesk::sip {
namespace {

// Values are taken in header order; the first unparsable one fails the whole set.
Result<std::vector<NameAddr>> recordRoutes(const Message& m) {
  std::vector<NameAddr> out;
  for (auto v : m.headers().values("Record-Route")) {
    auto na = NameAddr::parse(v);
    if (!na) return na.error().wrap("invalid Record-Route header");
    out.push_back(std::move(*na));
  }
  return out;
}

// A missing, unparsable or wildcard Contact yields no URI, so refreshTarget leaves the old target
// in place.
std::optional<Uri> contactUri(const Message& m) {
  if (!m.hasHeader("Contact")) return std::nullopt;
  auto c = m.contact();
  if (!c || c->wildcard) return std::nullopt;
  return c->uri;
}

// The stored party's own tag is overridden by the dialog's tag; an empty tag removes the
// parameter.
NameAddr withTag(NameAddr party, const std::string& tag) {
  if (tag.empty()) {
    party.params.remove("tag");
  } else {
    party.params.set("tag", tag);
  }
  return party;
}

}  // namespace

Result<DialogState> DialogState::asCaller(const Message& request, const Message& response) {
  auto from = request.from();
  if (!from) return from.error();
  auto to = response.to();
  if (!to) return to.error();
  auto cseq = request.cseq();
  if (!cseq) return cseq.error();
  auto routes = recordRoutes(response);
  if (!routes) return routes.error();

  DialogState d;
  d.callId_ = request.callId();
  d.localTag_ = from->tag();
  d.remoteTag_ = to->tag();
  if (d.remoteTag_.empty()) return fail("response without a To tag opens no dialog");
  d.local_ = *from;
  d.remote_ = *to;
  d.remoteTarget_ = contactUri(response);
  d.routes_ = std::move(*routes);
  // The caller reverses the Record-Route order while the callee keeps it, so both route sets run
  // from this side towards the peer (RFC 3261 12.1.2 and 12.1.1).
  std::reverse(d.routes_.begin(), d.routes_.end());
  // Starting from the INVITE's number, the first newRequest uses the next one: INVITE CSeq 1 gives
  // a BYE with CSeq 2. A callee keeps 0, so its first request carries CSeq 1.
  d.localSeq_ = cseq->number;
  d.caller_ = true;
  return d;
}

Result<DialogState> DialogState::asCallee(const Message& request, std::string localTag) {
  auto from = request.from();
  if (!from) return from.error();
  auto to = request.to();
  if (!to) return to.error();
  auto cseq = request.cseq();
  if (!cseq) return cseq.error();
  auto routes = recordRoutes(request);
  if (!routes) return routes.error();

  DialogState d;
  d.callId_ = request.callId();
  d.localTag_ = std::move(localTag);
  d.remoteTag_ = from->tag();
  d.local_ = *to;
  d.remote_ = *from;
  d.remoteTarget_ = contactUri(request);
  d.routes_ = std::move(*routes);
  d.remoteSeq_ = cseq->number;
  return d;
}

Result<Message> DialogState::baseRequest(std::string_view method, uint32_t seq) const {
  if (!remoteTarget_) return fail("the dialog has no remote target");
  Message m;
  std::vector<NameAddr> routes = routes_;
  // A first route without an lr parameter is a strict router. For routes [A without lr, B] and
  // target T, the Request-URI becomes A and the Route headers become B, T.
  if (!routes.empty() && !routes.front().uri.params.has("lr")) {
    // A strict router: it takes the Request-URI's place and the remote target goes last (RFC 3261 12.2.1.1).
    Uri first = routes.front().uri;
    // URI parameters and headers are stripped before the URI becomes the Request-URI.
    first.params = Params{};
    first.headers.clear();
    m = Message::request(std::string(method), std::move(first));
    routes.erase(routes.begin());
    NameAddr last;
    last.uri = *remoteTarget_;
    routes.push_back(std::move(last));
  } else {
    m = Message::request(std::string(method), *remoteTarget_);
  }
  for (const auto& r : routes) m.appendHeader("Route", r.str());
  m.appendHeader("From", withTag(local_, localTag_).str());
  m.appendHeader("To", withTag(remote_, remoteTag_).str());
  m.appendHeader("Call-ID", callId_);
  m.appendHeader("CSeq", CSeq{seq, std::string(method)}.str());
  return m;
}

Result<Message> DialogState::newRequest(std::string_view method) {
  // The number is claimed only when the request was built, so a failure leaves localSeq_
  // unchanged.
  auto m = baseRequest(method, localSeq_ + 1);
  if (m) ++localSeq_;
  return m;
}

Result<Message> DialogState::ack(uint32_t inviteSeq) const { return baseRequest("ACK", inviteSeq); }

Error DialogState::acceptRemoteSeq(const Message& request) {
  // ACK and CANCEL reuse their INVITE's number, so checking them would reject valid requests.
  if (request.method() == "ACK" || request.method() == "CANCEL") return {};
  auto cseq = request.cseq();
  if (!cseq) return cseq.error();
  // Only a lower number fails: after 5, a request with 5 or 7 passes and one with 4 fails. The
  // first checked request of a caller's dialog sets the value.
  if (remoteSeq_ && cseq->number < *remoteSeq_) return fail("CSeq out of order");
  remoteSeq_ = cseq->number;
  return {};
}

void DialogState::refreshTarget(const Message& message) {
  if (auto c = contactUri(message)) remoteTarget_ = std::move(*c);
}

bool DialogState::matches(const Message& request) const {
  if (request.callId() != callId_) return false;
  auto from = request.from();
  auto to = request.to();
  // Tags compare as plain strings, so a missing tag matches only an empty stored tag.
  return from && to && from->tag() == remoteTag_ && to->tag() == localTag_;
}

}  // namespace tesk::sip
