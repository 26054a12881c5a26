#pragma once
// What an incoming INVITE asks for and how the phone treats it, before any call record exists.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "sip/message.hpp"

namespace tesk::phone {

struct Caller {
  std::string number;
  std::string name;
};
// Number from the From URI's user part; name from From's display name, else P-Asserted-Identity's.
Caller callerOf(const sip::Message& invite);
// An offer made by a browser: DTLS-SRTP profile or a fingerprint.
bool isWebrtcOffer(std::string_view body);
// Call-Info with answer-after=N or Alert-Info naming auto-answer or intercom.
bool asksAutoAnswer(const sip::Message& invite);

// The handler's choice before the call rings.
struct IncomingPlan {
  // Refused at once: the response, its reason and the call's end reason ("dnd" or "busy").
  int refuseStatus = 0;
  std::string refuseReason;
  std::string endReason;
  bool dnd = false;
  // Offered: whether another call is established (the beep instead of the ringtone), and the auto-answer
  // delay when the call is answered by itself.
  bool waiting = false;
  std::optional<std::chrono::seconds> autoAnswerAfter;

  bool refused() const { return refuseStatus != 0; }
};
IncomingPlan planIncoming(const config::Calls& calls, size_t establishedCalls, bool autoAnswerRequested);

// How long an offered call may ring: the account's no-answer time, at least 10 s.
std::chrono::seconds noAnswerTime(const config::Account& account);

}  // namespace tesk::phone
