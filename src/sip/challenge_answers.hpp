#pragma once
// The digest answers of one request of ours (RFC 3261 22.2, 22.3): every challenge of the account's own
// server is answered once, each realm with credentials of its own (an outbound proxy's 407 and then the 401 of
// a PBX behind it, or one answer carrying both), the earlier answers kept; a stale nonce gets one answer more
// (RFC 7616 3.3). A challenge of anyone else gets nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sip/account_server.hpp"
#include "sip/digest.hpp"
#include "sip/message.hpp"

namespace tesk::sip {

class ChallengeAnswers {
 public:
  // server: whose challenges are answered; none answers nobody.
  ChallengeAnswers(std::shared_ptr<const AccountServer> server, std::string user, std::string password);

  // Takes the 401 or 407 to our request that went to `to`. True when it asks for credentials not given yet
  // (a realm of the account's server not answered so far, or once a stale nonce), which authorize() then
  // adds; false when it is the final answer (our credentials refused, nothing that can be answered). An
  // error of kind ForeignChallenge when what it asks for is only someone else's.
  Result<bool> take(const Message& response, const NetAddress& to);
  // Puts the answers to every challenge taken so far in request, in place of the credentials it carries.
  Error authorize(Message& request);
  // Forgets the challenges taken, for a new round of the same request (a REGISTER's refresh); the nonce
  // counts stay, for a server that gives the same nonce again.
  void newRound();

 private:
  struct Answer {
    bool proxy;  // Proxy-Authenticate / Proxy-Authorization
    Challenge challenge;
    bool staleAnswered = false;
  };
  std::shared_ptr<const AccountServer> server_;
  std::string user_;
  std::string password_;
  std::vector<Answer> answers_;
  std::map<std::string, std::uint32_t> nonceCounts_;  // by nonce
};

}  // namespace tesk::sip
