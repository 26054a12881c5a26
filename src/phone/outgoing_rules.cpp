/*
 * Turns account settings into the parts of an outgoing INVITE: its time limit, the outbound
 * "host:port", a random From tag and the ICE server URLs; the functions share no state beyond each
 * thread's tag generator.
 */
#include "phone/outgoing_rules.hpp"

#include <algorithm>
#include <random>

#include "base/text.hpp"
#include "phone/incoming_rules.hpp"
#include "phone/server_address.hpp"

namespace tesk::phone {

// A no-answer time of 30 s gives a 35 s limit.
std::chrono::seconds dialTimeLimit(const config::Account& account) {
  return noAnswerTime(account) + std::chrono::seconds(5);
}

std::string outboundDestination(const config::Account& account) {
  if (account.Server.empty()) return {};
  // A Server without a port takes the lower-cased transport's default one.
  HostPort hp = splitHostPort(account.Server, defaultPort(text::toLower(account.Transport)));
  return joinHostPort(hp.host, hp.port);
}

std::string newFromTag() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One generator per thread, seeded once, so tags need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string tag(16, '0');
  for (auto& c : tag) c = kAlphabet[pick(gen)];
  return tag;
}

std::vector<std::string> iceURLs(std::string_view stunServers) {
  std::vector<std::string> out;
  size_t start = 0;
  // Tracing "a, b": pieces "a", then empty (skipped), then "b".
  while (start <= stunServers.size()) {
    size_t end = stunServers.find_first_of(", ", start);
    if (end == std::string_view::npos) end = stunServers.size();
    if (end > start) out.emplace_back(stunServers.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tesk::phone
