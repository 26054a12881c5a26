// Odd but valid requests and answers that PBXs, SIP-I carriers and gateways send mid-call and before the
// answer, played on the wire by a scripted far end (a bare UDP socket for SIP and one for RTP): a BYE that
// requires an extension, a new offer that changes the codec, UPDATE while ringing and in a call, multipart
// bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "call_audio.hpp"
#include "media/g711.hpp"
#include "peers.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::CallAudio;
using testing::IncomingCall;
using testing::inDialogOf;
using testing::limit;
using testing::Peer;
using testing::plainSdp;
using testing::rawAnswer;
using testing::rawInvite;
using testing::RawPeer;
using testing::sineBlock;
using testing::toneShare;

struct Format {
  int pt;
  const char* rtpmap;  // "PCMU/8000"
};

// An audio offer or answer of the far end with these formats, and further media lines after the audio.
std::string sdp(std::uint16_t port, std::initializer_list<Format> formats, const std::string& more = "") {
  std::string m = "m=audio " + std::to_string(port) + " RTP/AVP", maps;
  for (const auto& f : formats) {
    m += " " + std::to_string(f.pt);
    maps += "a=rtpmap:" + std::to_string(f.pt) + " " + f.rtpmap + "\r\n";
  }
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + m + "\r\n" + maps +
         "a=sendrecv\r\n" + more;
}

// The far end's RTP: sends a 600 Hz tone every 20 ms in the codec it is told, and reads what comes.
class FarRtp {
 public:
  FarRtp() {
    sender_ = std::thread([this] { run(); });
  }
  ~FarRtp() {
    stop_ = true;
    sender_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  void sendTo(std::uint16_t port) { to_ = port; }
  void useCodec(int pt) { pt_ = pt; }

  // What arrives within `window`, after the packets of `skip` (the change itself) are let go: payload types
  // seen and the tone decoded with the law of `pt`.
  struct Heard {
    std::set<int> types;
    std::vector<std::int16_t> samples, misread;  // misread: with the other law
  };
  Heard listen(int pt, std::chrono::milliseconds skip, std::chrono::milliseconds window) {
    Heard h;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < skip + window) {
      auto d = socket_.datagram(200ms);
      if (!d || d->size() < 12 || std::chrono::steady_clock::now() - start < skip) continue;
      int type = static_cast<std::uint8_t>((*d)[1]) & 0x7f;
      h.types.insert(type);
      if (type != pt) continue;
      for (std::size_t i = 12; i < d->size(); ++i) {
        auto code = static_cast<std::uint8_t>((*d)[i]);
        h.samples.push_back(pt == 8 ? media::g711::alawDecode(code) : media::g711::ulawDecode(code));
        h.misread.push_back(pt == 8 ? media::g711::ulawDecode(code) : media::g711::alawDecode(code));
      }
    }
    return h;
  }

 private:
  void run() {
    std::uint16_t seq = 1;
    std::uint32_t ts = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      if (to_ == 0) continue;
      int pt = pt_;
      auto samples = sineBlock(600, ts, 160);
      std::string packet(12, '\0');
      packet[0] = '\x80';
      packet[1] = static_cast<char>(pt);
      packet[2] = static_cast<char>(seq >> 8);
      packet[3] = static_cast<char>(seq & 0xff);
      for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
      packet[8] = '\x12';
      for (auto s : samples) packet += static_cast<char>(pt == 8 ? media::g711::alawEncode(s) : media::g711::ulawEncode(s));
      socket_.sendBytes(packet, to_);
      ++seq;
      ts += 160;
    }
  }

  RawPeer socket_;
  std::atomic<std::uint16_t> to_{0};
  std::atomic<int> pt_{8};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

std::uint16_t audioPort(const std::string& body) {
  auto at = body.find("m=audio ");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(body.substr(at + 8)));
}

// Bob rings every INVITE and answers once told to, then keeps the call until it ends.
struct RingingBob {
  Promise<std::shared_ptr<ServerDialog>> rung;
  Promise<bool> go;
  Promise<Answered> answered;

  explicit RingingBob(Peer& bob) {
    bob.onInvite([rung = rung, go = go, answered = answered](std::shared_ptr<ServerDialog> d) {
      d->respond(180, "Ringing");
      rung.set(d);
      if (!go.wait(d->context().withTimeout(30s))) return;
      auto m = d->answer(media::defaultCodecs());
      answered.set(m ? Result<Answered>(Answered{d, *m}) : Result<Answered>(m.error()));
      if (m) d->context().wait();
    });
  }
};

// Alice's call to the raw peer, its INVITE sent on a thread of its own; the raw peer holds the INVITE.
struct OutgoingCall {
  Peer alice{"alice"};
  RawPeer raw;
  std::shared_ptr<ClientDialog> dialog = *alice.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
  Context ctx = limit();
  Promise<std::shared_ptr<DialogMedia>> result;
  std::thread inviting{[this] { result.set(dialog->invite(ctx, {})); }};
  std::optional<Message> invite = raw.expect("INVITE");

  ~OutgoingCall() {
    ctx.cancel();
    inviting.join();
  }

  // The raw peer's answer: the call is connected with its media agreed.
  void answer(const Message& ok) {
    raw.send(ok);
    auto media = result.wait(limit());
    ASSERT_TRUE(media) << media.error().text();
    EXPECT_TRUE((*media)->negotiated());
    (void)dialog->ack(limit());
    (*media)->close();
    dialog->close();
  }
};

// RFC 3261 15.1.1: the sender of a BYE considers the session over once it is sent. Whatever the BYE
// requires, the call ends and the BYE gets 200; the caller's BYE before the answer ends the INVITE (487).
TEST(OddRequests, ByeEndsTheCallWhateverItRequires) {
  struct Case {
    const char* what;
    bool answered;
    const char* require;
  } cases[] = {{"answered call, Require: timer", true, "timer"},
               {"answered call, two tags", true, "timer, 100rel"},
               {"ringing call, Require: timer", false, "timer"},
               {"ringing call, plain BYE", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer bob("bob");
    RawPeer raw;
    std::shared_ptr<ServerDialog> dialog;
    Message bye;
    std::optional<IncomingCall> call;
    if (c.answered) {
      call.emplace(bob, raw, plainSdp(40000));
      ASSERT_EQ(call->ok.status(), 200);
      raw.send(call->ack(), bob.port);
      auto far = call->answered.wait(limit());
      ASSERT_TRUE(far);
      dialog = far->dialog;
      bye = call->inDialog("BYE", 2, "");
    } else {
      RingingBob ringing(bob);
      Message invite = rawInvite(bob, raw, "early-bye");
      invite.setBody(plainSdp(40000), "application/sdp");
      raw.send(invite, bob.port);
      auto r180 = raw.next([](const Message& m) { return m.isResponse() && m.status() == 180; });
      ASSERT_TRUE(r180);
      auto d = ringing.rung.wait(limit());
      ASSERT_TRUE(d);
      dialog = *d;
      bye = inDialogOf(invite, *r180, "BYE", 2);
      if (*c.require) bye.appendHeader("Require", c.require);
      raw.send(bye, bob.port);
      auto byeOk = raw.expectFinal("BYE", 2);
      ASSERT_TRUE(byeOk);
      EXPECT_EQ(byeOk->status(), 200);
      auto final = raw.expectFinal("INVITE", 1);
      ASSERT_TRUE(final);
      EXPECT_EQ(final->status(), 487);
      EXPECT_TRUE(dialog->context().waitFor(5s)) << "the ringing call ended";
      continue;
    }
    if (*c.require) bye.appendHeader("Require", c.require);
    raw.send(bye, bob.port);
    auto byeOk = raw.expectFinal("BYE", 2);
    ASSERT_TRUE(byeOk);
    EXPECT_EQ(byeOk->status(), 200);
    EXPECT_FALSE(byeOk->hasHeader("Unsupported"));
    EXPECT_TRUE(dialog->context().waitFor(5s)) << "the call ended";
  }
}

// RFC 3264 8.3.2: a new offer may change the codec. The call goes on in the codec of the new offer both
// ways, with the telephone events the offer gives; an offer without a codec in common gets 488 and the call
// goes on as it was.
TEST(OddRequests, NewOfferMovesTheCallToItsCodecOrLeavesItAsItWas) {
  Peer bob("bob");
  RawPeer raw;
  FarRtp rtp;
  IncomingCall call(bob, raw, sdp(rtp.port(), {{8, "PCMA/8000"}, {101, "telephone-event/8000"}}));
  ASSERT_EQ(call.ok.status(), 200);
  raw.send(call.ack(), bob.port);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far);
  rtp.sendTo(audioPort(call.ok.body()));
  CallAudio ours(far->media);

  struct Case {
    const char* what;
    const char* method;
    std::string offer;
    int status;
    int codec;       // the payload type both ways afterwards
    int events;      // the telephone-event payload type afterwards
    const char* answered;  // in the answer
  } cases[] = {
      {"re-INVITE with PCMU alone", "INVITE", sdp(rtp.port(), {{0, "PCMU/8000"}, {96, "telephone-event/8000"}}), 200, 0,
       96, "m=audio"},
      {"re-INVITE without a codec in common", "INVITE", sdp(rtp.port(), {{9, "G722/8000"}}), 488, 0, 96, ""},
      {"UPDATE with PCMA alone", "UPDATE", sdp(rtp.port(), {{8, "PCMA/8000"}, {101, "telephone-event/8000"}}), 200, 8,
       101, "m=audio"},
      {"re-INVITE with PCMU and a video stream", "INVITE",
       sdp(rtp.port(), {{0, "PCMU/8000"}, {101, "telephone-event/8000"}}, "m=video 40010 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"),
       200, 0, 101, "m=video 0 "},
      {"UPDATE without a body", "UPDATE", "", 200, 0, 101, ""},
  };
  int seq = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = call.inDialog(c.method, seq, "");
    m.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
    if (!c.offer.empty()) m.setBody(c.offer, "application/sdp");
    raw.send(m, bob.port);
    auto r = raw.expectFinal(c.method, seq);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status(), c.status) << r->body();
    if (std::string(c.method) == "INVITE") raw.send(call.inDialog("ACK", seq, ""), bob.port);
    ++seq;
    EXPECT_NE(r->body().find(c.answered), std::string::npos) << r->body();
    if (c.offer.empty()) {
      EXPECT_TRUE(r->body().empty()) << r->body();
    }
    rtp.useCodec(c.codec);

    // Both ways in the codec the call runs with now, past the moment of the change.
    auto heard = rtp.listen(c.codec, 200ms, 1000ms);
    EXPECT_EQ(heard.types, std::set<int>{c.codec}) << "what we send";
    EXPECT_GT(toneShare(heard.samples, 1000), 0.5) << heard.samples.size() << " samples of our tone";
    // Read with the wrong law the tone is still there, only distorted: the right law must read it cleaner.
    EXPECT_GT(toneShare(heard.samples, 1000), toneShare(heard.misread, 1000)) << "coded in the codec's law";
    auto samples = ours.listen(1000ms);
    EXPECT_GT(toneShare(samples, 600), 0.5) << samples.size() << " samples of the far end's tone";
    EXPECT_FALSE(far->dialog->context().done());

    std::shared_ptr<media::DtmfWriter> dtmf;
    ASSERT_TRUE(far->media->audioWriter(nullptr, &dtmf));
    std::thread key([dtmf] { (void)dtmf->writeDigit('5'); });
    auto events = rtp.listen(c.events, 0ms, 400ms);
    key.join();
    EXPECT_TRUE(events.types.contains(c.events)) << "a key goes with the telephone events of the offer";
  }
}

// RFC 3311 5.2: an UPDATE before the answer is served in the early dialog its provisional answer opened.
// Without a body it gets 200 and the call rings on; an offer while the INVITE's offer awaits its answer is
// refused without ending anything: 500 with Retry-After by the callee, 491 by the caller (whose own offer
// it crosses).
TEST(OddRequests, UpdateWhileRingingIsServedAndTheCallRingsOn) {
  struct Case {
    const char* what;
    std::string offer;
    int incoming;  // status when we ring
    int outgoing;  // status when the far end rings
  } cases[] = {{"without a body", "", 200, 200}, {"with an offer", plainSdp(40004), 500, 491}};

  {
    SCOPED_TRACE("incoming call");
    Peer bob("bob");
    RawPeer raw;
    RingingBob ringing(bob);
    Message invite = rawInvite(bob, raw, "early-update");
    invite.setBody(plainSdp(40000), "application/sdp");
    raw.send(invite, bob.port);
    auto r180 = raw.next([](const Message& m) { return m.isResponse() && m.status() == 180; });
    ASSERT_TRUE(r180);
    int seq = 2;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Message update = inDialogOf(invite, *r180, "UPDATE", seq);
      if (!c.offer.empty()) update.setBody(c.offer, "application/sdp");
      raw.send(update, bob.port);
      auto r = raw.expectFinal("UPDATE", seq++);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status(), c.incoming);
      if (r->status() == 500) {
        auto after = r->intHeader("Retry-After");
        ASSERT_TRUE(after) << "Retry-After";
        EXPECT_LE(*after, 10u);
      }
      if (r->status() == 200) {
        EXPECT_TRUE(r->hasHeader("Contact"));
      }
    }
    auto d = ringing.rung.wait(limit());
    ASSERT_TRUE(d);
    EXPECT_FALSE((*d)->context().done()) << "still ringing";
    ringing.go.set(true);
    auto ok = raw.expectFinal("INVITE", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), 200);
    auto answered = ringing.answered.wait(limit());
    ASSERT_TRUE(answered) << answered.error().text();
    raw.send(inDialogOf(invite, *ok, "ACK", 1), bob.port);
  }
  {
    SCOPED_TRACE("outgoing call");
    OutgoingCall out;
    auto& [alice, raw, dialog, ctx, result, inviting, invite] = out;
    ASSERT_TRUE(invite);
    Message ringing = rawAnswer(*invite, 180, "Ringing", raw);
    raw.send(ringing);
    int seq = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The callee's request: its From is the INVITE's To with its tag, its To the INVITE's From.
      Message update = Message::request("UPDATE", invite->contact()->uri);
      update.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKcallee" + std::to_string(seq));
      update.appendHeader("From", *ringing.header("To"));
      update.appendHeader("To", *invite->header("From"));
      update.appendHeader("Call-ID", invite->callId());
      update.appendHeader("CSeq", std::to_string(seq) + " UPDATE");
      update.appendHeader("Max-Forwards", "70");
      update.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
      if (!c.offer.empty()) update.setBody(c.offer, "application/sdp");
      raw.send(update, alice.port);
      auto r = raw.expectFinal("UPDATE", seq++);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status(), c.outgoing);
    }
    Message ok = rawAnswer(*invite, 200, "OK", raw);
    ok.setBody(plainSdp(40006), "application/sdp");
    out.answer(ok);
  }
}

const std::string kSdpPart = "Content-Type: application/sdp\r\n\r\n" + plainSdp(40000) + "\r\n";
const std::string kIsup =
    "Content-Type: application/ISUP;version=itu-t92+\r\nContent-Disposition: signal;handling=optional\r\n\r\n"
    "\x01\x11\x49\x20\x21\x03\x02\x30\x07\x04\x10\x13\x33\x63\x21\x43\x03\r\n";
const std::string kPidf =
    "Content-Type: application/pidf+xml\r\nContent-ID: <target123@gw.example.test>\r\n\r\n"
    "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:a@gw.example.test\"/>\r\n";

// RFC 5621: the SDP of a multipart body is taken and the parts the phone does not read are ignored,
// unless one is marked handling=required: that INVITE is refused 415 with Accept, before anything rings.
TEST(OddRequests, MultipartBodiesCarryTheirSdp) {
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
  } cases[] = {
      {"an optional ISUP part", "multipart/mixed;boundary=unique-boundary-1",
       "--unique-boundary-1\r\n" + kSdpPart + "--unique-boundary-1\r\n" + kIsup + "--unique-boundary-1--\r\n", 200},
      {"a location part first, a quoted boundary and a preamble", "multipart/mixed; boundary=\"boundary1\"",
       "preamble to be ignored\r\n--boundary1\r\n" + kPidf + "--boundary1\r\n" + kSdpPart + "--boundary1--\r\n", 200},
      {"a required part we cannot read", "multipart/mixed;boundary=b",
       "--b\r\n" + kSdpPart + "--b\r\nContent-Type: application/ISUP;version=itu-t92+\r\n"
                              "Content-Disposition: signal;handling=required\r\n\r\nxx\r\n--b--\r\n",
       415},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer bob("bob");
    RawPeer raw;
    auto answered = testing::answerCalls(bob);
    Message invite = rawInvite(bob, raw, "multipart-" + std::to_string(++n));
    invite.setBody(c.body, c.type);
    raw.send(invite, bob.port);
    auto r = raw.expectFinal("INVITE");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), c.status);
    if (c.status == 200) {
      EXPECT_NE(audioPort(r->body()), 0) << r->body();
      auto far = answered.wait(limit());
      ASSERT_TRUE(far);
      EXPECT_TRUE(far->media->negotiated());
      raw.send(inDialogOf(invite, *r, "ACK", 1), bob.port);
    } else {
      EXPECT_NE(r->header("Accept").value_or("").find("application/sdp"), std::string::npos);
      EXPECT_FALSE(answered.wait(Context::background().withTimeout(300ms))) << "nothing rang";
    }
  }

  // The same in the answers to our INVITE: a multipart 200, or a multipart 183 before a bodyless 200.
  struct Answer {
    const char* what;
    bool early;
  } answers[] = {{"multipart 200", false}, {"multipart 183, then a 200 without a body", true}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    OutgoingCall out;
    ASSERT_TRUE(out.invite);
    const Message& invite = *out.invite;
    const std::string type = "multipart/mixed;boundary=\"sip-i\"";
    const std::string body = "--sip-i\r\n" + kSdpPart + "--sip-i\r\n" + kIsup + "--sip-i--\r\n";
    Message ok = rawAnswer(invite, 200, "OK", out.raw);
    if (a.early) {
      Message progress = rawAnswer(invite, 183, "Session Progress", out.raw);
      progress.setBody(body, type);
      out.raw.send(progress);
    } else {
      ok.setBody(body, type);
    }
    out.answer(ok);
  }
}

}  // namespace
}  // namespace tesk::sip
