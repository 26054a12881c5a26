#include "sip/register.hpp"

#include "sip/ids.hpp"

namespace tesk::sip {
namespace {

bool isChallenge(int status) { return status == 401 || status == 407; }

std::string statusLine(const Message& response) {
  return std::to_string(response.status()) + " " + response.reason();
}

}  // namespace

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
  req.appendHeader("Call-ID", newCallId());
  req.appendHeader("CSeq", CSeq{1, "REGISTER"}.str());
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
  if (!acquire(until)) return fail("register: context deadline exceeded while another send runs");
  request_.removeHeader("Expires");
  request_.appendHeader("Expires", "0");
  auto err = sendLocked(ctx.withDeadline(until));
  release();
  return err;
}

Error RegisterTransaction::send(const Context& ctx, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (!acquire(until)) return fail("register: context deadline exceeded while another send runs");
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

Error RegisterTransaction::sendLocked(const Context& ctx) {
  // Credentials of an earlier round are not reused: the server's nonce may have gone stale.
  request_.removeHeader("Authorization");
  request_.removeHeader("Proxy-Authorization");
  bool answered = false;
  bool rewritten = false;
  for (;;) {
    auto response = exchange(ctx);
    if (!response) return response.error().wrap("register");
    int status = response->status();
    if (isChallenge(status) && !answered) {
      if (auto err = answerChallenge(*response)) return err;
      answered = true;
      continue;
    }
    if (status < 200 || status >= 300) return fail("register: " + statusLine(*response));
    // The server saw us at another address than our Contact said: register the address it saw, once.
    bool ours = request_.header("Contact").value_or("") == lastContact_;
    if (!rewritten && ours && ua_->transportOptions().rewriteContact &&
        ua_->contact(contactUser_).str() != lastContact_) {
      rewritten = true;
      continue;
    }
    return {};
  }
}

Result<Message> RegisterTransaction::exchange(const Context& ctx) {
  if (sentOnce_) {
    auto cseq = request_.cseq();
    request_.setHeader("CSeq", CSeq{(cseq ? cseq->number : 0) + 1, "REGISTER"}.str());
  }
  sentOnce_ = true;
  UserAgent::RequestOptions opts;
  opts.destination = options_.proxyAddress;
  // Keep a Contact the caller has replaced.
  bool ours = request_.header("Contact").value_or("") == lastContact_;
  if (ours) opts.contactUser = contactUser_;
  auto response = ua_->request(ctx, request_, opts);
  if (ours) lastContact_ = std::string(request_.header("Contact").value_or(""));
  return response;
}

Error RegisterTransaction::answerChallenge(const Message& challenge) {
  const bool proxy = challenge.status() == 407;
  auto values = challenge.headers().values(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  auto chosen = chooseChallenge(values);
  if (!chosen) return chosen.error().wrap("register: " + statusLine(challenge));
  auto uri = request_.requestUri().str();
  auto credentials = digest_.authorize(*chosen, "REGISTER", uri, options_.authUser, options_.password);
  if (!credentials) return credentials.error().wrap("register: " + statusLine(challenge));
  request_.setHeader(proxy ? "Proxy-Authorization" : "Authorization", *credentials);
  return {};
}

}  // namespace tesk::sip
