/*
 * Records addresses and realms without duplicates, under one mutex. owns() needs both the address
 * and the realm to be recorded, but checks each on its own, so a realm learned at one address
 * counts at any recorded address.
 */
#include "sip/account_server.hpp"

#include <algorithm>

namespace tesk::sip {

void AccountServer::addAddress(const NetAddress& address) {
  std::lock_guard lk(mu_);
  if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) addresses_.push_back(address);
}

void AccountServer::addRealm(std::string_view realm) {
  std::lock_guard lk(mu_);
  if (std::find(realms_.begin(), realms_.end(), realm) == realms_.end()) realms_.emplace_back(realm);
}

bool AccountServer::owns(const NetAddress& to, std::string_view realm) const {
  std::lock_guard lk(mu_);
  return std::find(addresses_.begin(), addresses_.end(), to) != addresses_.end() &&
         std::find(realms_.begin(), realms_.end(), realm) != realms_.end();
}

}  // namespace tesk::sip
