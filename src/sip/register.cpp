#include "sip/register.hpp"

#include <algorithm>
#include <cctype>

#include "sip/ids.hpp"

namespace tesk::sip {
namespace {

bool isChallenge(int status) { return status == 401 || status == 407; }

std::string statusLine(const Message& response) {
  return std::to_string(response.status()) + " " + response.reason();
}

// A challenge this side could not answer: the refusal's status stays what happened.
Error unanswerable(const Error& cause, const Message& challenge) {
  return Error(ErrorKind::SipStatus, cause.wrap("register: " + statusLine(challenge)).text(), challenge.status());
}

bool carriesCredentials(const Message& request) {
  return request.hasHeader("Authorization") || request.hasHeader("Proxy-Authorization");
}

// The leading delta-seconds of a header value ("120 (maintenance);duration=60" gives 120); none when the
// value does not start with a digit. Values past a day are taken as a day.
std::optional<std::chrono::seconds> leadingSeconds(std::string_view value) {
  constexpr int64_t kDay = 24 * 3600;
  value = trim(value);
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value.front()))) return std::nullopt;
  int64_t n = 0;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    n = std::min<int64_t>(n * 10 + (c - '0'), kDay);
  }
  return std::chrono::seconds(n);
}

// Whether a Contact of a registrar's answer is the binding of ours: same user, host and port.
bool sameBinding(const Uri& a, const Uri& b) {
  return a.user == b.user && iequals(a.host, b.host) && a.port == b.port;
}

}  // namespace

RegisterSequence::RegisterSequence() : callId_(newCallId()) {}

void RegisterSequence::raiseMinExpires(std::chrono::seconds value) noexcept {
  int64_t want = value.count();
  int64_t seen = minExpires_.load();
  while (seen < want && !minExpires_.compare_exchange_weak(seen, want)) {
  }
}

std::optional<std::chrono::seconds> retryAfterOf(const Message& response) {
  int status = response.status();
  bool honoured = (status >= 500 && status < 600) || status == 404 || status == 480 || status == 603;
  if (!honoured) return std::nullopt;
  auto value = response.header("Retry-After");
  return value ? leadingSeconds(*value) : std::nullopt;
}

Result<std::shared_ptr<RegisterTransaction>> RegisterTransaction::create(const Context& ctx,
                                                                         std::shared_ptr<UserAgent> ua,
                                                                         const Uri& recipient,
                                                                         RegisterOptions options) {
  if (ctx.done()) return ctx.err();
  if (!ua) return fail("register: no user agent");
  if (!recipient.isSip() || recipient.host.empty()) return fail("register: not a SIP address: " + recipient.str());
  if (!options.proxyAddress.empty()) {
    std::string host;
    std::optional<uint16_t> port;
    if (auto err = parseHostPort(options.proxyAddress, host, port)) return err.wrap("register: bad proxy address");
  }
  // RFC 3261 10.2: the Request-URI names the domain only.
  Uri domain = recipient;
  domain.user.clear();
  domain.password.clear();
  domain.hasPassword = false;
  domain.headers.clear();
  Message req = Message::request("REGISTER", domain);
  NameAddr to;
  to.uri = recipient;
  to.uri.headers.clear();
  req.appendHeader("To", to.str());
  if (!options.sequence) options.sequence = std::make_shared<RegisterSequence>();
  if (!options.server) options.server = std::make_shared<AccountServer>();
  options.expiry = std::max(options.expiry, options.sequence->minExpires());
  req.appendHeader("Call-ID", options.sequence->callId());
  req.appendHeader("CSeq", CSeq{0, "REGISTER"}.str());  // numbered as each one goes out
  std::string user = recipient.user.empty() ? options.authUser : recipient.user;
  auto contact = ua->contact(user).str();
  req.appendHeader("Contact", contact);
  req.appendHeader("Expires", std::to_string(options.expiry.count()));
  auto tx = std::shared_ptr<RegisterTransaction>(new RegisterTransaction(std::move(ua), std::move(req), user, std::move(options)));
  tx->lastContact_ = contact;
  return tx;
}

Error RegisterTransaction::unregister(const Context& ctx, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (!acquire(until)) return fail(ErrorKind::NoAnswer, "register: context deadline exceeded while another send runs");
  // With the turn, a send that was cut short has settled: nothing that never went out left a binding.
  if (!sent_) {
    release();
    return {};
  }
  request_.removeHeader("Expires");
  request_.appendHeader("Expires", "0");
  auto err = sendLocked(ctx.withDeadline(until));
  release();
  return err;
}

Error RegisterTransaction::send(const Context& ctx, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (!acquire(until)) return fail(ErrorKind::NoAnswer, "register: context deadline exceeded while another send runs");
  auto err = sendLocked(ctx.withDeadline(until));
  release();
  return err;
}

bool RegisterTransaction::acquire(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(turnMu_);
  if (!turnFree_.wait_until(lk, until, [&] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void RegisterTransaction::release() {
  {
    std::lock_guard lk(turnMu_);
    busy_ = false;
  }
  turnFree_.notify_one();
}

std::chrono::seconds RegisterTransaction::granted() const {
  std::lock_guard lk(turnMu_);
  return granted_;
}

std::optional<std::chrono::seconds> RegisterTransaction::retryAfter() const {
  std::lock_guard lk(turnMu_);
  return retryAfter_;
}

Error RegisterTransaction::sendLocked(const Context& ctx) {
  // Credentials of an earlier round are not reused: the server's nonce may have gone stale.
  request_.removeHeader("Authorization");
  request_.removeHeader("Proxy-Authorization");
  answers_.newRound();
  bool raised = false;
  bool rewritten = false;
  auto failed = [&](const Message& response) {
    {
      std::lock_guard lk(turnMu_);
      retryAfter_ = retryAfterOf(response);
    }
    return sipRefusal("register", response.status(), response.reason());
  };
  for (;;) {
    auto response = exchange(ctx);
    if (!response) return response.error().wrap("register");
    int status = response->status();
    if (isChallenge(status)) {
      // The REGISTER went to the account's server: whatever challenges it there is that server (a registrar,
      // an outbound proxy in front of it), whose realms calls then answer too.
      for (bool proxy : {true, false}) {
        for (auto value : response->headers().values(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
          if (auto c = Challenge::parse(value)) options_.server->addRealm(c->realm);
        }
      }
      auto again = answers_.take(*response, sentTo_);
      if (!again) return unanswerable(again.error(), *response);
      if (*again) {
        if (auto err = answers_.authorize(request_)) return unanswerable(err, *response);
        continue;
      }
      // Nothing in it this stack can answer (an algorithm it lacks): why, beside the status.
      if (!carriesCredentials(request_)) {
        auto chosen = chooseChallenge(response->headers().values(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"));
        if (!chosen) return unanswerable(chosen.error(), *response);
      }
    }
    if (status == 423 && !raised) {
      // RFC 3261 10.3 step 7: ask again at once for at least the server's Min-Expires, and keep it.
      auto least = response->intHeader("Min-Expires");
      auto asked = request_.intHeader("Expires");
      if (least && asked && *least > *asked) {
        raised = true;
        options_.expiry = std::chrono::seconds(*least);
        options_.sequence->raiseMinExpires(options_.expiry);
        request_.setHeader("Expires", std::to_string(*least));
        continue;
      }
    }
    if (status < 200 || status >= 300) return failed(*response);
    // The server saw us at another address than our Contact said: register the address it saw, once.
    bool ours = request_.header("Contact").value_or("") == lastContact_;
    if (!rewritten && ours && ua_->transportOptions().rewriteContact &&
        ua_->contact(contactUser_).str() != lastContact_) {
      rewritten = true;
      continue;
    }
    std::lock_guard lk(turnMu_);
    granted_ = grantedBy(*response);
    retryAfter_.reset();
    return {};
  }
}

std::chrono::seconds RegisterTransaction::grantedBy(const Message& ok) const {
  // An expiry of 0 for a binding we asked to keep is no grant anyone can refresh before: it is ignored.
  auto positive = [](std::optional<std::chrono::seconds> v) { return v && v->count() > 0 ? v : std::nullopt; };
  auto contactExpires = [&](const NameAddr& c) -> std::optional<std::chrono::seconds> {
    auto v = c.params.get("expires");
    return v ? positive(leadingSeconds(*v)) : std::nullopt;
  };
  if (auto contacts = ok.contacts(); contacts) {
    auto ours = NameAddr::parse(lastContact_);
    for (const auto& c : *contacts) {
      if (ours && sameBinding(c.uri, ours->uri)) {
        if (auto v = contactExpires(c)) return *v;
      }
    }
    // A registrar that rewrote our Contact (a NAT helper) still names the one binding it keeps.
    if (contacts->size() == 1) {
      if (auto v = contactExpires(contacts->front())) return *v;
    }
  }
  if (auto header = ok.header("Expires")) {
    if (auto v = positive(leadingSeconds(*header))) return *v;
  }
  return options_.expiry;
}

Result<Message> RegisterTransaction::exchange(const Context& ctx) {
  request_.setHeader("CSeq", CSeq{options_.sequence->nextCSeq(), "REGISTER"}.str());
  UserAgent::RequestOptions opts;
  opts.destination = options_.proxyAddress;
  // Keep a Contact the caller has replaced.
  bool ours = request_.header("Contact").value_or("") == lastContact_;
  if (ours) opts.contactUser = contactUser_;
  opts.onSent = [this](const NetAddress& to) {
    sent_ = true;
    sentTo_ = to;
    options_.server->addAddress(to);
  };
  auto response = ua_->request(ctx, request_, opts);
  if (ours) lastContact_ = std::string(request_.header("Contact").value_or(""));
  return response;
}

}  // namespace tesk::sip
