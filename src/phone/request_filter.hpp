#pragma once
// The filter in front of every incoming request.
#include <string>
#include <vector>

#include "sip/user_agent.hpp"

namespace tesk::phone {

// Answers a body-less NOTIFY of a refer subscription with 200 at once (the transfer's progress needs no
// reading); everything else goes to next.
sip::UserAgent::RequestHandler acceptBodylessReferNotify(sip::UserAgent::RequestHandler next);

// Refuses with 404 a new INVITE whose Request-URI names none of ourUsers (the account's user, our Contact's):
// a call for someone else, a scanner's for "100" at our address, must not ring (RFC 3261 8.2.2.1). The To is
// not looked at: a carrier's number there is usual on calls sent to our Contact.
sip::UserAgent::RequestHandler refuseInvitesForOthers(std::vector<std::string> ourUsers,
                                                      sip::UserAgent::RequestHandler next);

// Both, for a line whose users are ourUsers.
sip::UserAgent::RequestFilter lineFilter(std::vector<std::string> ourUsers);

}  // namespace tesk::phone
