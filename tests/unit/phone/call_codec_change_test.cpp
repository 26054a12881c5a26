// A far end that moves a running call to another codec with a new offer (a PBX re-anchoring it): the
// phone's call sends, plays, shows and counts in the new codec at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "media/g711.hpp"
#include "../sip_dialog/tone.hpp"
#include "raw_far_call.hpp"

using namespace std::chrono_literals;
using namespace tesk;

namespace {

namespace peers = tesk::sip::testing;
using peers::toneShare;

std::uint16_t audioPort(const std::string& body) {
  auto at = body.find("m=audio ");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(body.substr(at + 8)));
}

// The far end's new offer inside the call (re-INVITE or UPDATE): PCMA alone, with telephone events; the
// phone must agree to it.
void offerPcma(tesk::phone::testing::RawFarCall& raw, const std::string& method) {
  sip::Message offer = raw.call.inDialog(method, 2, "");
  offer.appendHeader("Contact", "<sip:raw@" + raw.far.hostPort() + ">");
  offer.setBody("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                    std::to_string(raw.farRtp.port()) +
                    " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n",
                "application/sdp");
  raw.far.send(offer, raw.phoneSide.port);
  auto agreed = raw.far.expectFinal(method, 2);
  ASSERT_TRUE(agreed);
  ASSERT_EQ(agreed->status(), 200) << agreed->body();
  if (method == "INVITE") raw.far.send(raw.call.inDialog("ACK", 2, ""), raw.phoneSide.port);
}

}  // namespace

TEST(CallCodecChange, ANewOfferMovesTheRunningCallToItsCodecBothWays) {
  struct Case {
    const char* what;
    const char* method;
  } cases[] = {{"re-INVITE", "INVITE"}, {"UPDATE", "UPDATE"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::atomic<int> loudest{0};  // outlives the rig, whose playback tap writes it
    tesk::phone::testing::RawFarCall raw;
    raw.rig.feedPlainMicrophoneTone();
    ASSERT_TRUE(raw.connect());
    auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;
    ASSERT_EQ(c->Info().Codec, "PCMU");
    rig.watchPlayback([&](int p) { loudest = std::max(loudest.load(), p); });

    offerPcma(raw, k.method);
    if (HasFatalFailure()) return;

    // The call runs, and the far end sends its 600 Hz tone in A-law.
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    std::atomic<bool> stop{false};
    const std::uint16_t phonePort = audioPort(call.ok.body());
    std::thread farTone([&] {
      std::uint16_t seq = 1;
      std::uint32_t ts = 0;
      for (auto next = std::chrono::steady_clock::now(); !stop; std::this_thread::sleep_until(next += 20ms)) {
        std::string packet = {'\x80', '\x08', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff),
                              static_cast<char>(ts >> 24), static_cast<char>(ts >> 16), static_cast<char>(ts >> 8),
                              static_cast<char>(ts), '\x12', '\x34', '\x56', '\x78'};
        for (auto v : peers::sineBlock(600, ts, 160)) packet += static_cast<char>(media::g711::alawEncode(v));
        ts += 160;
        farRtp.sendBytes(packet, phonePort);
        ++seq;
      }
    });

    // What the phone sends, past the moment of the change: A-law carrying its microphone's 1 kHz tone.
    std::set<int> types;
    std::vector<std::int16_t> heard, misread;  // as A-law, and as the u-law of before the change
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1200ms) {
      auto d = farRtp.datagram(200ms);
      if (!d || d->size() <= 12 || std::chrono::steady_clock::now() - start < 200ms) continue;
      int type = static_cast<std::uint8_t>((*d)[1]) & 0x7f;
      types.insert(type);
      for (std::size_t i = 12; type == 8 && i < d->size(); ++i) {
        heard.push_back(media::g711::alawDecode(static_cast<std::uint8_t>((*d)[i])));
        misread.push_back(media::g711::ulawDecode(static_cast<std::uint8_t>((*d)[i])));
      }
    }
    EXPECT_EQ(types, std::set<int>{8});
    // Read with the wrong law the tone is still there, only distorted: the right law must read it cleaner.
    EXPECT_GT(toneShare(heard, 1000), 0.5) << heard.size() << " samples";
    EXPECT_GT(toneShare(heard, 1000), toneShare(misread, 1000)) << "coded in A-law";
    loudest = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; loudest < 3000 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(loudest, 3000) << "the far end's A-law tone is played";
    EXPECT_EQ(c->Info().Codec, "PCMA");
    auto stats = rig.events.awaitWhere("stats", [](const nlohmann::json& s) { return s["codec"] == "PCMA"; });
    EXPECT_TRUE(stats) << "the statistics name the new codec";
    EXPECT_GT(stats ? (*stats)["rx"].get<int>() : 0, 0) << "and count the packets";

    stop = true;
    farTone.join();
    dialog.cancel();
    runner.join();
  }
}

// The screen draws a call's codec from its `call` events: a change of a running call is told by one at once,
// not only by the statistics.
TEST(CallCodecChange, ACodecChangeOfARunningCallIsToldByACallEvent) {
  for (const char* method : {"INVITE", "UPDATE"}) {
    SCOPED_TRACE(method);
    tesk::phone::testing::RawFarCall raw;
    ASSERT_TRUE(raw.connect());
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { raw.c->run(dialog); });
    auto withCodec = [](const char* codec) {
      return [codec](const nlohmann::json& c) { return c["state"] == "active" && c["codec"] == codec; };
    };
    EXPECT_TRUE(raw.rig.events.awaitWhere("call", withCodec("PCMU")));

    offerPcma(raw, method);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(raw.rig.events.awaitWhere("call", withCodec("PCMA"), 5s)) << "a call event with the new codec";

    dialog.cancel();
    runner.join();
  }
}
