#include "sip/trace.hpp"

#include <gtest/gtest.h>

using tesk::sip::Direction;

TEST(Trace, WritesWholeMessagesOnlyWhileOn) {
  const std::string msg = "OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n";
  EXPECT_FALSE(tesk::sip::traceEnabled());

  testing::internal::CaptureStderr();
  tesk::sip::traceMessage(Direction::Sent, "udp", "192.0.2.1:5060", msg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  tesk::sip::setTrace(true);
  testing::internal::CaptureStderr();
  tesk::sip::traceMessage(Direction::Sent, "udp", "192.0.2.1:5060", msg);
  tesk::sip::traceMessage(Direction::Received, "wss", "[2001:db8::1]:443", "SIP/2.0 200 OK");
  std::string out = testing::internal::GetCapturedStderr();
  tesk::sip::setTrace(false);

  EXPECT_EQ(out,
            "----- SIP sent to udp 192.0.2.1:5060 (44 bytes) -----\n" + msg +
            "----- SIP received from wss [2001:db8::1]:443 (14 bytes) -----\nSIP/2.0 200 OK\n");
}
