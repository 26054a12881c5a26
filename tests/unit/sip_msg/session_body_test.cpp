/*
 * Checks sessionBody. It takes the SDP out of an INVITE body, whether the SDP is the whole body or
 * one part of a possibly nested multipart body. It reports in unsupported a required part type it
 * does not read. withBody builds the request, and sdpPart wraps kSdp as one multipart part.
 */
#include "sip/session_body.hpp"

#include <gtest/gtest.h>

namespace tesk::sip {
namespace {

constexpr const char* kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/AVP 0\r\n";

// An empty type uses setBody with no type, which is how the row with no Content-Type is built.
Message withBody(const std::string& type, const std::string& body, const std::string& disposition = "") {
  Message m = Message::request("INVITE", Uri::sip("bob", "example.test"));
  if (!disposition.empty()) m.appendHeader("Content-Disposition", disposition);
  if (type.empty()) {
    m.setBody(body);
  } else {
    m.setBody(body, type);
  }
  return m;
}

std::string sdpPart(const std::string& boundary) {
  // The CRLF after the SDP belongs to the following delimiter, so the extracted SDP must equal
  // kSdp exactly.
  return "--" + boundary + "\r\nContent-Type: application/sdp\r\n\r\n" + kSdp + "\r\n";
}

// A part marked handling=optional, which must not show up in unsupported.
const std::string kIsupOptional =
    "Content-Type: application/ISUP;version=itu-t92+\r\nContent-Disposition: signal;handling=optional\r\n\r\n"
    "\x01\x11\x49\x20\x21\x03\x02\x30\x07\x04\x10\x13\x33\x63\x21\x43\x03\r\n";
const std::string kPidf = "Content-Type: application/pidf+xml\r\nContent-ID: <loc@example.test>\r\n\r\n"
                          "<?xml version=\"1.0\"?><presence entity=\"pres:a@example.test\"/>\r\n";

TEST(SessionBody, TakesTheSdpOfEveryWayABodyMayCarryIt) {
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    std::string disposition;
    bool sdp;
    std::string unsupported;
  } cases[] = {
      {"plain SDP", "application/sdp", kSdp, "", true, ""},
      {"no Content-Type", "", kSdp, "", true, ""},
      {"SDP beside an optional ISUP part", "multipart/mixed;boundary=unique-boundary-1",
       sdpPart("unique-boundary-1") + "--unique-boundary-1\r\n" + kIsupOptional + "--unique-boundary-1--\r\n", "",
       true, ""},
      {"a location part first, a quoted boundary, a preamble and an epilogue",
       "multipart/mixed; boundary=\"a b:c\"",
       "This is a preamble.\r\n--a b:c\r\n" + kPidf + sdpPart("a b:c") + "--a b:c--\r\nepilogue\r\n", "", true, ""},
      {"LF line ends", "multipart/mixed;boundary=x",
       "--x\nContent-Type: application/sdp\n\n" + std::string(kSdp) + "\n--x--\n", "", true, ""},
      {"nested multipart whose boundary begins with the outer one", "multipart/mixed;boundary=b",
       "--b\r\nContent-Type: multipart/alternative;boundary=b-inner\r\n\r\n" + sdpPart("b-inner") +
           "--b-inner--\r\n--b--\r\n",
       "", true, ""},
      {"a part that requires a type not read here", "multipart/mixed;boundary=b",
       sdpPart("b") + "--b\r\nContent-Type: application/ISUP;version=itu-t92+\r\n"
                      "Content-Disposition: signal;handling=required\r\n\r\nxx\r\n--b--\r\n",
       "", true, "application/isup"},
      {"no SDP part", "multipart/mixed;boundary=b", "--b\r\n" + kPidf + "--b--\r\n", "", false, ""},
      {"a whole body of another type", "application/isup", "xx", "", false, "application/isup"},
      {"a whole body of another type, optional", "application/isup", "xx", "signal;handling=optional", false, ""},
  };
  // unsupported holds the required type in lower case ("application/ISUP" gives
  // "application/isup"). handling=optional, whether on a part or in the message's
  // Content-Disposition, leaves it empty. An inner boundary "b-inner" that starts with the outer
  // "b" is not taken for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = sessionBody(withBody(c.type, c.body, c.disposition));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->sdp, c.sdp ? kSdp : "");
    EXPECT_EQ(b->unsupported, c.unsupported);
  }
}

TEST(SessionBody, MalformedMultipartFailsWithoutReadingPastTheBody) {
  const char* bodies[] = {
      "no delimiter at all",
      "--b\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n",  // no closing delimiter
      "--b",                                                  // ends inside the delimiter line
      "--bb\r\n\r\n--bb--",                                   // a longer boundary is not this one
  };
  // None of these bodies has a complete delimiter structure for "b". "--bb" shows that a line with
  // a longer boundary does not match.
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(sessionBody(withBody("multipart/mixed;boundary=b", body)));
  }
  // A multipart type with no boundary, or with an empty one, fails.
  EXPECT_FALSE(sessionBody(withBody("multipart/mixed", sdpPart("b") + "--b--"))) << "no boundary";
  EXPECT_FALSE(sessionBody(withBody("multipart/mixed;boundary=\"\"", "--\r\n\r\n----"))) << "empty boundary";
}

}  // namespace
}  // namespace tesk::sip
