#pragma once
// A registration binding kept by one REGISTER request: sent, refreshed with the same Call-ID and a rising
// CSeq, answered once per round when the server asks for digest credentials, and removed with Expires 0.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/digest.hpp"
#include "sip/message.hpp"
#include "sip/uri.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {

struct RegisterOptions {
  std::string authUser;
  std::string password;
  // "host:port" the REGISTER is sent to; the recipient's host (RFC 3263) when empty.
  std::string proxyAddress;
  std::chrono::seconds expiry{3600};
};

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
  // Sends the REGISTER with Expires 0, removing the binding.
  Error unregister(const Context& ctx, std::chrono::milliseconds limit);

 private:
  RegisterTransaction(std::shared_ptr<UserAgent> ua, Message request, std::string contactUser, RegisterOptions options)
      : ua_(std::move(ua)), request_(std::move(request)), contactUser_(std::move(contactUser)),
        options_(std::move(options)) {}

  Error send(const Context& ctx, std::chrono::milliseconds limit);
  Error sendLocked(const Context& ctx);
  // One send at a time; a caller waits at most until `until` for its turn. (A condition variable rather than
  // a timed mutex: ThreadSanitizer cannot follow timed locks.)
  bool acquire(std::chrono::steady_clock::time_point until);
  void release();
  Result<Message> exchange(const Context& ctx);
  Error answerChallenge(const Message& challenge);

  std::shared_ptr<UserAgent> ua_;
  std::mutex turnMu_;
  std::condition_variable turnFree_;
  bool busy_ = false;
  Message request_;
  std::string contactUser_;
  std::string lastContact_;  // the Contact this transaction wrote last; a different one is the caller's
  RegisterOptions options_;
  DigestSession digest_;
  bool sentOnce_ = false;
};

}  // namespace tesk::sip
