/*
 * Tests the rules applied to an incoming INVITE without a network. These rules cover the caller's
 * number and name from From and P-Asserted-Identity, the markers of a WebRTC offer, the headers
 * that ask for auto-answer, and the plan built from the call settings that picks between refusal,
 * call waiting and auto-answer. A last test covers the lower bound of the no-answer timeout. The
 * invite helper builds a request that holds only the listed headers, so each case tests one header
 * combination.
 */
#include "phone/incoming_rules.hpp"

#include <gtest/gtest.h>

#include "sip/parser.hpp"

using namespace tesk;
using namespace tesk::phone;
using std::chrono::seconds;

namespace {
sip::Message invite(std::vector<std::pair<std::string, std::string>> headers) {
  auto m = sip::Message::request("INVITE", *sip::Uri::parse("sip:1001@pbx.example.com"));
  // Headers go on in order after a fixed request URI, whose 1001 never appears as the caller.
  for (auto& [n, v] : headers) m.appendHeader(n, v);
  return m;
}
}  // namespace

TEST(IncomingRules, CallerIdentity) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* number;
    const char* name;
  } cases[] = {
      {{{"From", "\"Ana Souza\" <sip:2002@pbx>;tag=a"}}, "2002", "Ana Souza"},
      {{{"From", "\"\\\"Q\\\"\" <sip:2003@pbx>;tag=a"}}, "2003", "Q"},
      {{{"From", "<sip:2004@pbx>;tag=a"}, {"P-Asserted-Identity", "\"Central\" <sip:9000@pbx>"}}, "2004", "Central"},
      {{{"From", "<sip:2004@pbx>;tag=a"}, {"P-Asserted-Identity", "  Recepção   <sip:9000@pbx>"}}, "2004", "Recepção"},
      {{{"From", "Bia <sip:2005@pbx>;tag=a"}, {"P-Asserted-Identity", "\"Central\" <sip:9000@pbx>"}}, "2005", "Bia"},
      {{{"From", "<sip:2006@pbx>;tag=a"}, {"P-Asserted-Identity", "sip:9000@pbx"}}, "2006", ""},
      {{{"P-Asserted-Identity", "\"Central\" <sip:9000@pbx>"}}, "", "Central"},
      {{}, "", ""},
  };
  // The number always comes from the From URI's user part. The name comes from From's display name
  // with its quotes and escapes removed, or else from P-Asserted-Identity's display name with the
  // spaces trimmed. A bare P-Asserted-Identity URI gives no name, and without a From the number is
  // empty.
  for (const auto& c : cases) {
    auto who = callerOf(invite(c.headers));
    EXPECT_EQ(who.number, c.number);
    EXPECT_EQ(who.name, c.name);
  }
}

TEST(IncomingRules, WebrtcOfferMarkers) {
  EXPECT_TRUE(isWebrtcOffer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"));
  EXPECT_TRUE(isWebrtcOffer("a=fingerprint:sha-256 AB:CD\r\n"));
  // Plain RTP/AVP is not WebRTC, and the fingerprint marker only matches lower case.
  EXPECT_FALSE(isWebrtcOffer("m=audio 4000 RTP/AVP 0\r\na=FINGERPRINT:x\r\n"));
}

TEST(IncomingRules, AutoAnswerHeaders) {
  struct Case {
    const char* name;
    const char* value;
    bool want;
  } cases[] = {
      {"Alert-Info", "<http://x>;info=autoanswer", true},
      {"Alert-Info", "auto-answer", true},
      {"Alert-Info", "Auto Answer", true},
      {"Alert-Info", "<sip:x>;info=INTERCOM", true},
      {"Alert-Info", "<http://x/ring.wav>", false},
      {"Call-Info", "<sip:pbx>;answer-after=0", true},
      {"Call-Info", "<sip:pbx>; Answer-After = 5", true},
      {"Call-Info", "<sip:pbx>;answer-after=", false},
      {"Call-Info", "intercom", false},  // each header has its own pattern
      {"Alert-Info", "answer-after=0", false},
  };
  // Alert-Info matches autoanswer, auto-answer, "auto answer" or intercom in any letter case.
  // Call-Info needs answer-after= followed by a number, with spaces allowed around "=". A header's
  // pattern never matches in the other header.
  for (const auto& c : cases) EXPECT_EQ(asksAutoAnswer(invite({{c.name, c.value}})), c.want) << c.name << ": " << c.value;
}

TEST(IncomingRules, DecisionOrder) {
  struct Case {
    const char* what;
    bool dnd;
    int64_t dndCode;
    bool waitingOn;
    bool autoAnswer;
    int64_t delay;
    bool headerOn;
    size_t established;
    bool requested;
    int status;
    const char* endReason;
    bool waiting;
    // established counts the calls already in progress, requested says the INVITE asked for
    // auto-answer, status 0 means not refused, and after is unset when nothing is auto-answered.
    std::optional<seconds> after;
  } cases[] = {
      {"dnd default code", true, 0, true, false, 0, true, 0, false, 486, "dnd", false, {}},
      {"dnd own code", true, 603, true, false, 0, true, 0, false, 603, "dnd", false, {}},
      {"dnd not a refusal code", true, 200, true, false, 0, true, 0, false, 486, "dnd", false, {}},
      {"dnd before busy", true, 480, false, false, 0, true, 1, false, 480, "dnd", false, {}},
      {"busy without waiting", false, 0, false, true, 0, true, 1, true, 486, "busy", false, {}},
      {"waiting beeps, no auto answer", false, 0, true, true, 0, true, 1, true, 0, "", true, {}},
      {"plain ringing", false, 0, false, false, 0, true, 0, false, 0, "", false, {}},
      {"auto answer delay", false, 0, true, true, 5, false, 0, false, 0, "", false, seconds(5)},
      {"header allowed answers at once", false, 0, true, false, 5, true, 0, true, 0, "", false, seconds(0)},
      {"header ignored when not allowed", false, 0, true, false, 5, false, 0, true, 0, "", false, {}},
      {"header zeroes the setting's delay", false, 0, true, true, 5, false, 0, true, 0, "", false, seconds(0)},
  };
  for (const auto& c : cases) {
    config::Calls calls;
    calls.DoNotDisturb = c.dnd;
    calls.DNDResponseCode = c.dndCode;
    calls.CallWaiting = c.waitingOn;
    calls.AutoAnswer = c.autoAnswer;
    calls.AutoAnswerDelay = c.delay;
    calls.AutoAnswerHeader = c.headerOn;
    // Do Not Disturb comes first: it uses the configured code when that is a refusal code (480,
    // 603) and otherwise 486 (0 and 200 both give 486). Busy comes next, when a call is
    // established and waiting is off. With AutoAnswer on, a request cuts the 5 s delay to 0 even
    // if AutoAnswerHeader is off. With AutoAnswer off, a request counts only when AutoAnswerHeader
    // is on. While another call is established, no call is auto-answered.
    auto p = planIncoming(calls, c.established, c.requested);
    EXPECT_EQ(p.refuseStatus, c.status) << c.what;
    EXPECT_EQ(p.endReason, c.endReason) << c.what;
    EXPECT_EQ(p.dnd, c.dnd) << c.what;
    // A refused plan has a fixed reason phrase, and its waiting and delay fields are not checked.
    if (p.refused()) {
      EXPECT_EQ(p.refuseReason, c.dnd ? "Do Not Disturb" : "Busy Here") << c.what;
      continue;
    }
    EXPECT_EQ(p.waiting, c.waiting) << c.what;
    EXPECT_EQ(p.autoAnswerAfter, c.after) << c.what;
  }
}

TEST(IncomingRules, NoAnswerTimeAtLeastTenSeconds) {
  // Values below 10, including 0 and negative ones, rise to 10; 60 is kept.
  for (auto [set, want] : {std::pair{5, 10}, {0, 10}, {-3, 10}, {60, 60}}) {
    config::Account a;
    a.NoAnswerTimeout = set;
    EXPECT_EQ(noAnswerTime(a), seconds(want)) << set;
  }
}
