#include "sip/challenge_answers.hpp"

#include <algorithm>
#include <string_view>

namespace tesk::sip {
namespace {

// The challenges of one family and realm in an answer, in the server's order of preference.
struct Offered {
  bool proxy;
  std::string realm;
  std::vector<std::string_view> values;
};

// The nonce counts kept for servers that reuse nonces; more nonces than this are not reused.
constexpr std::size_t kNoncesKept = 16;

}  // namespace

ChallengeAnswers::ChallengeAnswers(std::shared_ptr<const AccountServer> server, std::string user, std::string password)
    : server_(std::move(server)), user_(std::move(user)), password_(std::move(password)) {}

Result<bool> ChallengeAnswers::take(const Message& response, const NetAddress& to) {
  if (response.status() != 401 && response.status() != 407) return false;
  // Both families, whatever the status: a forking proxy puts the challenges of every branch in the answer it
  // passes on (RFC 3261 16.7).
  std::vector<Offered> offered;
  for (bool proxy : {true, false}) {
    for (std::string_view value : response.headers().values(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
      auto parsed = Challenge::parse(value);
      if (!parsed) continue;
      auto same = std::find_if(offered.begin(), offered.end(),
                               [&](const Offered& o) { return o.proxy == proxy && o.realm == parsed->realm; });
      if (same == offered.end()) {
        offered.push_back({proxy, parsed->realm, {value}});
      } else {
        same->values.push_back(value);
      }
    }
  }
  bool fresh = false;
  std::string foreignRealm;
  for (const auto& o : offered) {
    auto chosen = chooseChallenge(o.values);
    if (!chosen) continue;
    if (!server_ || !server_->owns(to, o.realm)) {
      foreignRealm = o.realm;
      continue;
    }
    auto answered = std::find_if(answers_.begin(), answers_.end(),
                                 [&](const Answer& a) { return a.proxy == o.proxy && a.challenge.realm == o.realm; });
    if (answered == answers_.end()) {
      answers_.push_back({o.proxy, std::move(*chosen)});
      fresh = true;
    } else if (chosen->stale && !answered->staleAnswered) {
      answered->challenge = std::move(*chosen);
      answered->staleAnswered = true;
      fresh = true;
    } else {
      return false;  // the server refused what we answered in this realm
    }
  }
  if (fresh || foreignRealm.empty()) return fresh;
  return Error(ErrorKind::ForeignChallenge,
               std::to_string(response.status()) + " " + response.reason() + ": the challenge of realm \"" +
                   foreignRealm + "\" to a request sent to " + to.str() +
                   " is not the account's server's; the credentials were not given",
               response.status());
}

Error ChallengeAnswers::authorize(Message& request) {
  request.removeHeader("Authorization");
  request.removeHeader("Proxy-Authorization");
  const std::string uri = request.requestUri().str();
  for (const auto& a : answers_) {
    if (!nonceCounts_.contains(a.challenge.nonce) && nonceCounts_.size() >= kNoncesKept) nonceCounts_.clear();
    DigestRequest d;
    d.method = request.method();
    d.uri = uri;
    d.username = user_;
    d.password = password_;
    d.nonceCount = ++nonceCounts_[a.challenge.nonce];
    auto credentials = sip::authorize(a.challenge, d);
    if (!credentials) return credentials.error();
    request.appendHeader(a.proxy ? "Proxy-Authorization" : "Authorization", *credentials);
  }
  return {};
}

void ChallengeAnswers::newRound() { answers_.clear(); }

}  // namespace tesk::sip
