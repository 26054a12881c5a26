#pragma once
// A registration binding kept by one REGISTER request: sent, refreshed with the same Call-ID and a rising
// CSeq, answered once per round when the server asks for digest credentials (once more for a stale nonce),
// raised to the server's Min-Expires after a 423, and removed with Expires 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/account_server.hpp"
#include "sip/challenge_answers.hpp"
#include "sip/message.hpp"
#include "sip/uri.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {

// What every REGISTER of one registration shares, across transactions and user agents (RFC 3261 10.2): the
// Call-ID, a CSeq that only rises, and the least expiry the server accepts.
class RegisterSequence {
 public:
  RegisterSequence();
  const std::string& callId() const noexcept { return callId_; }
  uint32_t nextCSeq() noexcept { return ++cseq_; }
  std::chrono::seconds minExpires() const noexcept { return std::chrono::seconds(minExpires_.load()); }
  void raiseMinExpires(std::chrono::seconds value) noexcept;

 private:
  const std::string callId_;
  std::atomic<uint32_t> cseq_{0};
  std::atomic<int64_t> minExpires_{0};
};

struct RegisterOptions {
  std::string authUser;
  std::string password;
  // "host:port" the REGISTER is sent to; the recipient's host (RFC 3263) when empty.
  std::string proxyAddress;
  std::chrono::seconds expiry{3600};
  // Shared with the other transactions of the registration; one of its own when none.
  std::shared_ptr<RegisterSequence> sequence;
  // Learns where the REGISTER went and the realms it was challenged in there: the account's own server, whose
  // challenges alone the account's credentials answer in calls. One of its own when none.
  std::shared_ptr<AccountServer> server;
};

// The delay a failed REGISTER's answer asks for: its Retry-After on a 5xx, 404, 480 or 603 (RFC 3261 21.4,
// 20.33), at most a day; none otherwise.
std::optional<std::chrono::seconds> retryAfterOf(const Message& response);

class RegisterTransaction {
 public:
  // The REGISTER for recipient (To; the Request-URI is its domain part) with a Contact of the agent and
  // Expires. Fails when the context has ended, the agent is closed or the recipient is not a SIP URI.
  static Result<std::shared_ptr<RegisterTransaction>> create(const Context& ctx, std::shared_ptr<UserAgent> ua,
                                                             const Uri& recipient, RegisterOptions options);

  // The REGISTER that every send uses; change its headers only while no send runs.
  Message& request() { return request_; }

  // Sends the REGISTER and waits, at most limit, for the final answer: 200 is success; any other final
  // answer is an error holding its status line; the limit an error saying "deadline".
  Error registerWithin(const Context& ctx, std::chrono::milliseconds limit) { return send(ctx, limit); }
  // The same again, as a refresh.
  Error refresh(const Context& ctx, std::chrono::milliseconds limit) { return send(ctx, limit); }
  // Sends the REGISTER with Expires 0, removing the binding; waits first for a send under way to end, and sends
  // nothing when no REGISTER of this transaction ever went out.
  Error unregister(const Context& ctx, std::chrono::milliseconds limit);

  // The binding's lifetime that the last successful REGISTER was granted: the expires of our own Contact in
  // the 2xx, else its Expires header, else what was asked (RFC 3261 10.2.4).
  std::chrono::seconds granted() const;
  // The Retry-After of the last failed REGISTER's answer (retryAfterOf); none after a success.
  std::optional<std::chrono::seconds> retryAfter() const;

 private:
  RegisterTransaction(std::shared_ptr<UserAgent> ua, Message request, std::string contactUser, RegisterOptions options)
      : ua_(std::move(ua)), request_(std::move(request)), contactUser_(std::move(contactUser)),
        options_(std::move(options)), answers_(options_.server, options_.authUser, options_.password) {}

  Error send(const Context& ctx, std::chrono::milliseconds limit);
  Error sendLocked(const Context& ctx);
  // One send at a time; a caller waits at most until `until` for its turn. (A condition variable rather than
  // a timed mutex: ThreadSanitizer cannot follow timed locks.)
  bool acquire(std::chrono::steady_clock::time_point until);
  void release();
  Result<Message> exchange(const Context& ctx);
  std::chrono::seconds grantedBy(const Message& ok) const;

  std::shared_ptr<UserAgent> ua_;
  mutable std::mutex turnMu_;
  std::condition_variable turnFree_;
  bool busy_ = false;
  Message request_;
  std::string contactUser_;
  std::string lastContact_;  // the Contact this transaction wrote last; a different one is the caller's
  RegisterOptions options_;
  ChallengeAnswers answers_;
  NetAddress sentTo_;  // where the last REGISTER went; set on the I/O thread before the send returns
  std::chrono::seconds granted_{0};                // under turnMu_
  std::optional<std::chrono::seconds> retryAfter_;  // under turnMu_
  std::atomic<bool> sent_{false};  // a REGISTER went out: the server may keep a binding of it
};

}  // namespace tesk::sip
