/*
 * Drives WebRtcMedia on loopback purely through the sip::DialogMedia interface. It covers the
 * offer and answer exchange, the codec and telephone-event choice that follow from it, audio
 * frames reaching the peer with advancing RTP headers, and close waking a blocked reader.
 */
#include "media/webrtc/webrtc_media.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tesk::media::webrtc {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WebRtcMedia> openMedia(std::vector<Codec> codecs) {
  WebRtcOptions o;
  o.localAddresses = {"127.0.0.1"};
  o.codecs = std::move(codecs);
  auto m = WebRtcMedia::open(std::move(o));
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : nullptr;
}

// The dialog's view: the offer and answer pass through the media interface, then audio flows and the
// reader's last header follows the packets it hands out.
TEST(WebRtcMedia, ServesTheDialogMediaInterface) {
  auto caller = openMedia(defaultCodecs());
  auto callee = openMedia({Codec{"PCMA", 8, 8000}});  // no telephone-event
  ASSERT_TRUE(caller && callee);
  std::shared_ptr<sip::DialogMedia> a = caller, b = callee;
  EXPECT_EQ(a->kind(), sip::MediaKind::WebRtc);
  EXPECT_FALSE(a->audioReader(nullptr)) << "nothing before negotiation";

  auto offer = a->createOffer(Direction::SendRecv);
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = b->answerOffer(*offer);
  ASSERT_TRUE(answer) << answer.error().text();
  // acceptAnswer and close yield a false value on success, which is why they are asserted false.
  ASSERT_FALSE(a->acceptAnswer(*answer));
  ASSERT_TRUE(a->negotiated() && b->negotiated());

  sip::MediaProps props;
  std::shared_ptr<DtmfWriter> dtmf;
  EXPECT_FALSE(a->audioWriter(&props, &dtmf)) << "the callee agreed to no telephone events";
  auto writer = a->audioWriter(&props, nullptr);
  ASSERT_TRUE(writer);
  EXPECT_EQ(props.codec.name, "PCMA");
  auto reader = b->audioReader(&props);
  ASSERT_TRUE(reader);
  EXPECT_EQ(props.codec.name, "PCMA");

  auto ctx = Context::background().withTimeout(10s);
  // Sends 160 bytes every 20 ms, which is 20 ms of 8000 Hz PCMA. It runs until the jthread is
  // stopped on destruction or the 10 s context ends.
  std::jthread pump([&](std::stop_token stop) {
    std::vector<std::uint8_t> frame(160, 0x55);
    while (!stop.stop_requested() && !ctx.done()) {
      (*writer)->write(frame);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::uint8_t> buf(512);
  ASSERT_TRUE((*reader)->read(ctx, buf));
  auto first = b->lastPacketHeader();
  ASSERT_TRUE((*reader)->read(ctx, buf));
  auto second = b->lastPacketHeader();
  ASSERT_TRUE(first && second);
  // The uint16_t cast absorbs sequence wraparound, so 65535 followed by 1 counts as 2 packets.
  // Each packet advances the timestamp by 160 samples, so 2 packets means a difference of 320.
  auto packets = static_cast<std::uint16_t>(second->sequence - first->sequence);
  EXPECT_GE(packets, 1);
  EXPECT_EQ(second->timestamp - first->timestamp, 160u * packets);

  EXPECT_FALSE(b->close());
  EXPECT_FALSE(b->close()) << "idempotent";
  EXPECT_FALSE((*reader)->read(ctx, buf)) << "a closed media wakes its reader";
}

}  // namespace
}  // namespace tesk::media::webrtc
