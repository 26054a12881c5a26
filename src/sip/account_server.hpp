#pragma once
// What the account's own server showed of itself, so that the account's credentials answer that server and
// nobody else (RFC 3261 22.1, 22.3: credentials belong to a realm): the addresses our REGISTER went to (the
// registrar, or the outbound proxy in front of it) and the realms of the challenges it answered there.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sip/transport.hpp"

namespace tesk::sip {

class AccountServer {
 public:
  // Our REGISTER went to this address.
  void addAddress(const NetAddress& address);
  // Our REGISTER was challenged in this realm.
  void addRealm(std::string_view realm);

  // Whether a challenge in realm, to a request of ours that went to `to`, is the account's server's: the
  // request's next hop is that server (the outbound proxy, a route set that starts there, a PBX that is also
  // the registrar) and the realm is one that server uses.
  bool owns(const NetAddress& to, std::string_view realm) const;

 private:
  mutable std::mutex mu_;
  std::vector<NetAddress> addresses_;
  std::vector<std::string> realms_;
};

}  // namespace tesk::sip
