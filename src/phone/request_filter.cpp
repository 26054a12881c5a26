/*
 * Builds the chain of handlers that sees each incoming request before the line's own handler.
 * lineFilter wraps the handler it is given so that a body-less refer NOTIFY is answered first.
 * Next, a new INVITE for a user outside the list is refused. Only a request that passes both
 * reaches next.
 */
#include "phone/request_filter.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "sip/transaction.hpp"

namespace tesk::phone {

sip::UserAgent::RequestHandler acceptBodylessReferNotify(sip::UserAgent::RequestHandler next) {
  return [next = std::move(next)](std::shared_ptr<sip::ServerTransaction> tx) {
    const sip::Message& req = tx->request();
    auto event = req.header("Event");
    if (req.method() == "NOTIFY" && !req.hasHeader("Content-Type") && event &&
        text::toLower(*event).starts_with("refer")) {
      tx->respond(200, "OK");
      return;
    }
    if (next) next(std::move(tx));
  };
}

sip::UserAgent::RequestHandler refuseInvitesForOthers(std::vector<std::string> ourUsers,
                                                      sip::UserAgent::RequestHandler next) {
  return [users = std::move(ourUsers), next = std::move(next)](std::shared_ptr<sip::ServerTransaction> tx) {
    const sip::Message& req = tx->request();
    auto to = req.to();
    // A new INVITE has a To without a tag; an INVITE inside a dialog carries one and skips this
    // check.
    const bool newInvite = req.method() == "INVITE" && to && to->tag().empty();
    if (newInvite) {
      const sip::Uri& target = req.requestUri();
      const std::string user = target.isSip() ? target.userUnescaped() : std::string();
      // An empty user, from a non-SIP URI or one without a user part, is refused even if ourUsers
      // holds an empty string.
      if (user.empty() || std::find(users.begin(), users.end(), user) == users.end()) {
        tx->respond(404, "Not Found");
        return;
      }
    }
    if (next) next(std::move(tx));
  };
}

sip::UserAgent::RequestFilter lineFilter(std::vector<std::string> ourUsers) {
  return [users = std::move(ourUsers)](sip::UserAgent::RequestHandler next) {
    return acceptBodylessReferNotify(refuseInvitesForOthers(users, std::move(next)));
  };
}

}  // namespace tesk::phone
