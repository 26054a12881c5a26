#pragma once
// The filter in front of every incoming request.
#include "sip/user_agent.hpp"

namespace tesk::phone {

// Answers a body-less NOTIFY of a refer subscription with 200 at once (the transfer's progress needs no
// reading); everything else goes to next.
sip::UserAgent::RequestHandler acceptBodylessReferNotify(sip::UserAgent::RequestHandler next);

}  // namespace tesk::phone
