/*
 * Checks the pure helpers behind call media: recording file names from a time, a direction and a
 * dialled number, little-endian PCM conversion between interleaved channels and mono, and time
 * points as milliseconds since 1970.
 */
#include <gtest/gtest.h>

#include "phone/audio_bridge.hpp"
#include "phone/call_info.hpp"
#include "phone/recording.hpp"

using namespace tesk::phone;

TEST(RecordingName, TimeDirectionAndCleanedNumber) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 2 appears as 03 in the name.
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  struct Case {
    const char* direction;
    std::string number;
    std::string want;
  } cases[] = {
      {"in", "1234", "2026-03-05_14-07-09_recebida_1234.wav"},
      {"out", ":12/34*5", "2026-03-05_14-07-09_efetuada__12_34_5.wav"},
      {"out", "a b#\\?\"<>|", "2026-03-05_14-07-09_efetuada_a b#______.wav"},
      {"x", "../..", "2026-03-05_14-07-09__.._...wav"},
      {"in", std::string("1\n2\0003", 5), "2026-03-05_14-07-09_recebida_1_2_3.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordingName(t, c.direction, c.number), c.want) << c.number;
}

TEST(AudioLayout, StereoAveragedTruncatingAndMonoSpreadToEveryChannel) {
  auto le = [](std::initializer_list<int16_t> v) {
    std::vector<uint8_t> out;
    for (int16_t s : v) {
      // Low byte first, as the PCM buffers are little-endian.
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return out;
  };
  std::vector<int16_t> mono;
  auto stereo = le({3, -4, -3, -4, 32767, 32767});
  stereo.push_back(0x11);  // a trailing partial sample is ignored
  bytesToMono(stereo, 2, mono);
  // Averages truncate toward zero: (3-4)/2 gives 0, (-3-4)/2 gives -3, and two 32767s stay 32767
  // without overflow.
  EXPECT_EQ(mono, (std::vector<int16_t>{0, -3, 32767}));
  bytesToMono(le({5, -6}), 0, mono);  // no channel count: mono
  EXPECT_EQ(mono, (std::vector<int16_t>{5, -6}));

  std::vector<uint8_t> frame;
  std::vector<int16_t> samples{1, -2};
  monoToFrame(samples, 2, frame);
  EXPECT_EQ(frame, le({1, 1, -2, -2}));
}

TEST(CallTimes, MillisecondsSince1970) {
  EXPECT_EQ(ms({}), 0);
  std::chrono::system_clock::time_point t{std::chrono::microseconds(1'700'000'000'123'999)};
  // Sub-millisecond microseconds are dropped: 123999 µs becomes 123 ms.
  EXPECT_EQ(ms(t), 1'700'000'000'123);
}
