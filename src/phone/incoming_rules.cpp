/*
 * Reads what an incoming INVITE asks for and decides how it is treated before any call record
 * exists. callerOf and asksAutoAnswer inspect headers with case-insensitive regular expressions.
 * isWebrtcOffer only looks for text in the SDP body. planIncoming turns the call settings, the
 * count of established calls and the auto-answer request into either a refusal or an offer with an
 * optional auto-answer delay.
 */
#include "phone/incoming_rules.hpp"

#include <regex>

#include "base/text.hpp"

namespace tesk::phone {

namespace {
const std::regex reAnswerAfter(R"(answer-after\s*=\s*\d+)", std::regex::icase);
const std::regex reAutoAnswer(R"(auto.?answer|intercom)", std::regex::icase);

// Removes every leading and trailing double quote but keeps inner ones, so "\"Sales\"" becomes
// Sales.
std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool headerMatches(const sip::Message& m, std::string_view name, const std::regex& re) {
  auto v = m.header(name);
  return v && std::regex_search(v->begin(), v->end(), re);
}
}  // namespace

Caller callerOf(const sip::Message& invite) {
  Caller c;
  if (auto from = invite.from()) {
    c.number = from->uri.user;
    c.name = stripQuotes(from->displayName);
  }
  if (c.name.empty()) {
    if (auto pai = invite.header("P-Asserted-Identity")) {
      // Captures the text before the first '<' without its quotes; `"Front Desk" <...>` yields
      // Front Desk after the trim.
      static const std::regex reName(R"re(^"?([^"<]+)"?\s*<)re");
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_search(pai->begin(), pai->end(), m, reName)) c.name = std::string(text::trim(m[1].str()));
    }
  }
  return c;
}

bool isWebrtcOffer(std::string_view body) {
  return body.find("UDP/TLS/RTP/SAVPF") != std::string_view::npos ||
         body.find("a=fingerprint") != std::string_view::npos;
}

bool asksAutoAnswer(const sip::Message& invite) {
  return headerMatches(invite, "Call-Info", reAnswerAfter) || headerMatches(invite, "Alert-Info", reAutoAnswer);
}

IncomingPlan planIncoming(const config::Calls& calls, size_t establishedCalls, bool autoAnswerRequested) {
  IncomingPlan p;
  if (calls.DoNotDisturb) {
    // A code that is no refusal (0, a provisional or a success code) would leave the caller waiting.
    int64_t code = calls.DNDResponseCode;
    // A configured 603 is kept, while 0 or 200 falls back to 486.
    p.refuseStatus = (code >= 300 && code <= 699) ? static_cast<int>(code) : 486;
    p.refuseReason = "Do Not Disturb";
    p.endReason = "dnd";
    p.dnd = true;
    return p;
  }
  // Do Not Disturb is checked first, so it wins over busy; with call waiting on, a second call is
  // offered instead.
  if (!calls.CallWaiting && establishedCalls > 0) {
    p.refuseStatus = 486;
    p.refuseReason = "Busy Here";
    p.endReason = "busy";
    return p;
  }
  p.waiting = establishedCalls > 0;
  if (!p.waiting && (calls.AutoAnswer || (calls.AutoAnswerHeader && autoAnswerRequested))) {
    // A header request answers at once even when a delay is configured; a negative AutoAnswerDelay
    // such as -5 becomes 0 s.
    p.autoAnswerAfter = std::chrono::seconds(autoAnswerRequested ? 0 : std::max<int64_t>(calls.AutoAnswerDelay, 0));
  }
  return p;
}

std::chrono::seconds noAnswerTime(const config::Account& account) {
  // A NoAnswerTimeout of 0 or 5 gives 10 s, while 30 stays 30 s.
  return std::chrono::seconds(std::max<int64_t>(account.NoAnswerTimeout, 10));
}

}  // namespace tesk::phone
