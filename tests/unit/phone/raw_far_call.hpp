#pragma once
// A connected incoming call whose far end is a raw SIP socket and a raw RTP socket: the phone's call sits on
// the answered dialog and its media, with the account off so that nothing registers.
#include <gtest/gtest.h>

#include <memory>

#include "../sip_dialog/peers.hpp"
#include "call_rig.hpp"

namespace tesk::phone::testing {

struct RawFarCall {
  sip::testing::Peer phoneSide{"bob"};
  sip::testing::RawPeer far, farRtp;
  sip::testing::IncomingCall call{phoneSide, far, sip::testing::plainSdp(farRtp.port())};
  sip::testing::Answered answered;
  CallRig rig;
  std::shared_ptr<Call> c;

  // Answers the far end's call and puts it in the phone's table as "active"; without ack the far end never
  // confirms the answer.
  ::testing::AssertionResult connect(bool ack = true) {
    if (ack) far.send(call.ack(), phoneSide.port);
    auto got = call.answered.wait(Context::background().withTimeout(std::chrono::seconds(5)));
    if (!got) return ::testing::AssertionFailure() << "not answered: " << got.error().text();
    answered = *got;
    config::Settings s = config::Defaults();
    s.Account.Enabled = false;
    rig.phone->Configure(s);
    c = rig.call("in", "active");
    {
      std::lock_guard lk(c->mu);
      c->g.server = answered.dialog;
    }
    if (Error err = c->setDialogMedia(answered.media)) return ::testing::AssertionFailure() << err.text();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace tesk::phone::testing
