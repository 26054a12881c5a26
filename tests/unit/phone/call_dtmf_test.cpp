// The DTMF way of a connected call follows the last offer/answer: RTP telephone events while both sides
// agree to them, SIP INFO once a new offer has dropped them.
#include <gtest/gtest.h>

#include "raw_far_call.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
namespace peers = tesk::sip::testing;

TEST(CallDtmf, DigitsFollowTheLastOfferAnswer) {
  struct Case {
    const char* name;
    bool eventsKept;
  } cases[] = {{"events kept", true}, {"events dropped", false}};
  for (const auto& k : cases) {
    tesk::phone::testing::RawFarCall raw;
    ASSERT_TRUE(raw.connect());
    auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;

    // The far end's new offer, with or without telephone events.
    sip::Message update = call.inDialog("UPDATE", 2, "");
    update.appendHeader("Contact", "<sip:raw@" + far.hostPort() + ">");
    update.setBody(peers::plainSdp(farRtp.port(), "sendrecv", k.eventsKept), "application/sdp");
    far.send(update, phoneSide.port);
    auto agreed = far.expectFinal("UPDATE", 2);
    ASSERT_TRUE(agreed) << k.name;
    ASSERT_EQ(agreed->status(), 200) << k.name;

    c->sendDTMF('5', "RFC2833");
    auto info = far.expect("INFO", k.eventsKept ? 300ms : 3000ms);
    if (info) far.send(peers::rawAnswer(*info, 200, "OK", far));
    bool eventPacket = false;
    while (auto d = farRtp.datagram(k.eventsKept ? 2000ms : 300ms)) {
      if (d->size() > 12 && (static_cast<uint8_t>((*d)[1]) & 0x7f) == 101) {
        eventPacket = true;
        break;
      }
    }
    EXPECT_EQ(eventPacket, k.eventsKept) << k.name;
    ASSERT_EQ(info.has_value(), !k.eventsKept) << k.name;
    if (info) EXPECT_EQ(info->body(), "Signal=5\r\nDuration=160\r\n");
    rig.phone.reset();  // waits for the digit's task
  }
}
