#include "sip/trace.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "stuck_stderr.hpp"

using tesk::sip::Direction;
using namespace std::chrono_literals;

TEST(Trace, WritesWholeMessagesOnlyWhileOn) {
  const std::string msg = "OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n";
  EXPECT_FALSE(tesk::sip::traceEnabled());

  testing::internal::CaptureStderr();
  tesk::sip::traceMessage(Direction::Sent, "udp", "192.0.2.1:5060", msg);
  EXPECT_TRUE(tesk::sip::flushTrace(5s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  tesk::sip::setTrace(true);
  testing::internal::CaptureStderr();
  tesk::sip::traceMessage(Direction::Sent, "udp", "192.0.2.1:5060", msg);
  tesk::sip::traceMessage(Direction::Received, "wss", "[2001:db8::1]:443", "SIP/2.0 200 OK");
  EXPECT_TRUE(tesk::sip::flushTrace(5s));
  std::string out = testing::internal::GetCapturedStderr();
  tesk::sip::setTrace(false);

  EXPECT_EQ(out,
            "----- SIP sent to udp 192.0.2.1:5060 (44 bytes) -----\n" + msg +
            "----- SIP received from wss [2001:db8::1]:443 (14 bytes) -----\nSIP/2.0 200 OK\n");
}

TEST(Trace, SdesKeysAreMaskedTheAttributeKeepsItsShape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:****\r\n"},
      {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n",
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:****|2^20|1:32\r\n"},
      {"a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=|2^31;inline:"
       "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw|2^31 KDR=1 UNENCRYPTED_SRTCP\n",
       "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:****|2^31;inline:****|2^31 KDR=1 UNENCRYPTED_SRTCP\n"},
      {"a=crypto:3 AES_CM_128_HMAC_SHA1_80 INLINE:c2VjcmV0a2V5c2VjcmV0a2V5c2VjcmV0a2V5", "a=crypto:3 AES_CM_128_HMAC_SHA1_80 INLINE:****"},
      // Only the attribute's key goes: other text that looks alike stays.
      {"s=inline:not-a-key\r\na=fmtp:101 0-16\r\n", "s=inline:not-a-key\r\na=fmtp:101 0-16\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tesk::sip::maskSdesKeys(c.in), c.want) << c.in;
  }

  const std::string sdp = "v=0\r\nm=audio 4000 RTP/SAVP 8\r\n"
                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  std::string shown = tesk::sip::formatTrace(Direction::Sent, "udp", "192.0.2.1:5060", sdp);
  EXPECT_EQ(shown.find("WVNfX19z"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:****"), std::string::npos) << shown;
}

// Standard error is a full pipe that nobody reads: tracing returns at once, drops what does not fit in its
// queue, and once the pipe is read again writes what it kept with a note of how many it dropped.
TEST(Trace, AStuckOutputNeverBlocksTheCallerAndDropsWithACount) {
  tesk::sip::testing::StuckStandardError stuck;
  ASSERT_TRUE(stuck.stuck());

  tesk::sip::setTrace(true);
  const uint64_t droppedBefore = tesk::sip::traceDropped();
  const std::string big = "MESSAGE sip:x SIP/2.0\r\n\r\n" + std::string(60000, 'x');
  constexpr int kSent = 40;  // 2.4 MB, more than the queue holds
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; ++i) tesk::sip::traceMessage(Direction::Received, "udp", "192.0.2.1:5060", big);
  auto took = std::chrono::steady_clock::now() - start;
  const uint64_t dropped = tesk::sip::traceDropped() - droppedBefore;
  std::printf("traced %d messages of %zu bytes in %lld ms with the output stuck; dropped %llu\n", kSent, big.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<unsigned long long>(dropped));
  EXPECT_FALSE(tesk::sip::flushTrace(50ms));  // nothing gets through while the pipe stays full
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<uint64_t>(kSent));

  // Read everything; what the queue kept comes out, with the count of the dropped ones.
  const std::string out = stuck.release();

  size_t written = 0;
  for (size_t at = out.find("----- SIP received from"); at != std::string::npos; at = out.find("----- SIP received from", at + 1)) {
    ++written;
  }
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kSent));
  EXPECT_NE(out.find("----- " + std::to_string(dropped) + " messages dropped"), std::string::npos);
}
