/*
 * Tests the SDP parser and writer. parse turns text into a session holding an origin, a name, an
 * optional connection, bandwidths, session attributes and a list of media sections, each with its
 * own attributes and optional connection; write turns a session back into text. connectionFor
 * gives a media section its own connection, falls back to the session's, and returns null when
 * neither exists. The tests check the fields of one sample offer, a write-then-parse round trip,
 * tolerance of bare line feeds and unknown lines, and the error text for malformed input.
 */
#include "media/sdp.hpp"

#include <gtest/gtest.h>

namespace tesk::media::sdp {
namespace {

// The session-level c= carries a TTL suffix and there is a session-level sendonly attribute. The
// video section has port 0 and its own IPv6 connection, so connectionFor is exercised both with
// and without a media-level c= line.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.7\r\n"
    "s=call\r\n"
    "c=IN IP4 198.51.100.7/127\r\n"
    "b=AS:64\r\n"
    "t=0 0\r\n"
    "a=sendonly\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "m=video 0 RTP/AVP 31\r\n"
    "c=IN IP6 2001:db8::1\r\n"
    "a=inactive\r\n";

TEST(Sdp, ParsesSessionAndMediaLevels) {
  auto s = parse(kOffer);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->origin.username, "alice");
  EXPECT_EQ(s->origin.sessionId, "2890844526");
  EXPECT_EQ(s->origin.sessionVersion, 2890844527u);
  EXPECT_EQ(s->origin.address.address, "198.51.100.7");
  EXPECT_EQ(s->name, "call");
  ASSERT_TRUE(s->connection);
  EXPECT_EQ(s->connection->address, "198.51.100.7");  // the TTL suffix is dropped
  EXPECT_EQ(s->bandwidths, std::vector<std::string>{"AS:64"});
  EXPECT_TRUE(s->has("sendonly"));
  ASSERT_EQ(s->media.size(), 2u);

  const Media& audio = s->media[0];
  EXPECT_EQ(audio.type, "audio");
  EXPECT_EQ(audio.port, 49170);
  EXPECT_EQ(audio.proto, "RTP/AVP");
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"0", "8", "101"}));
  // all returns every rtpmap value in order. Format 8 has no rtpmap line, so only two values come
  // back.
  EXPECT_EQ(audio.all("rtpmap"), (std::vector<std::string>{"0 PCMU/8000", "101 telephone-event/8000"}));
  EXPECT_EQ(audio.first("fmtp"), "101 0-15");
  EXPECT_FALSE(audio.first("crypto"));
  // The audio section has no c= line, so connectionFor must point at the session's own connection
  // object; the pointer comparison fails on a copy.
  EXPECT_EQ(s->connectionFor(audio), &*s->connection);

  const Media& video = s->media[1];
  EXPECT_EQ(video.port, 0);
  ASSERT_TRUE(video.connection);
  EXPECT_EQ(video.connection->addrType, "IP6");
  EXPECT_EQ(s->connectionFor(video), &*video.connection);
  // A flag attribute such as a=inactive is found with an empty value, unlike the absent crypto
  // attribute above, which yields no value at all.
  EXPECT_EQ(video.first("inactive"), "");
}

// Writing must keep each m= line directly followed by its attributes. The written text must parse
// back to an equal session, and writing that session again must give identical text.
TEST(Sdp, WrittenFormParsesBackToTheSameSession) {
  auto s = parse(kOffer);
  ASSERT_TRUE(s.ok());
  std::string text = write(*s);
  EXPECT_NE(text.find("m=audio 49170 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"), std::string::npos);
  auto again = parse(text);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(write(*again), text);
}

// The lines end in bare LF, include i=, u=, z=, k= and an unknown x= line, and finish with an
// empty line. "5004/2" splits into port 5004 and a count of 2; with no c= line anywhere,
// connectionFor returns null.
TEST(Sdp, AcceptsBareLineFeedsPortCountsAndUnknownLines) {
  auto s = parse("v=0\no=- 1 2 IN IP4 10.0.0.1\ns=-\ni=info\nu=http://x\nt=0 0\nz=0 0\nx=unknown\n"
                 "m=audio 5004/2 RTP/AVP 8\nk=clear:x\n\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ(s->media.size(), 1u);
  EXPECT_EQ(s->media[0].port, 5004);
  EXPECT_EQ(s->media[0].portCount, 2);
  EXPECT_EQ(s->connectionFor(s->media[0]), nullptr);
}

// Each case pairs an input with a substring its error must contain. Blank lines alone count as
// empty, and a 23-digit session version overflows yet is reported like a non-numeric one. Ports
// 70000 and -1 both fall outside 0 to 65535.
TEST(Sdp, RejectsMalformedDescriptions) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty"},
      {"\r\n\r\n", "empty"},
      {"o=- 1 1 IN IP4 1.2.3.4\r\n", "expected v=0"},
      {"v=1\r\n", "expected v=0"},
      {"v=0\r\ns=-\r\n", "missing origin"},
      {"v=0\r\nv=0\r\n", "repeated version"},
      {"v=0\r\nthis is not sdp\r\n", "malformed line"},
      {"v=0\r\no=- 1 1 IN IP4\r\n", "bad origin"},
      {"v=0\r\no=- 1 x IN IP4 1.2.3.4\r\n", "session version"},
      {"v=0\r\no=- 1 99999999999999999999999 IN IP4 1.2.3.4\r\n", "session version"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\no=- 1 1 IN IP4 1.2.3.4\r\n", "misplaced origin"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4\r\n", "bad connection"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nm=audio\r\n", "bad media line"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nm=audio 70000 RTP/AVP 0\r\n", "bad media port"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nm=audio -1 RTP/AVP 0\r\n", "bad media port"},
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nm=audio 1/x RTP/AVP 0\r\n", "port count"},
  };
  for (const auto& c : cases) {
    auto s = parse(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_TRUE(s.error().contains(c.error)) << c.text << " -> " << s.error().text();
  }
}

}  // namespace
}  // namespace tesk::media::sdp
