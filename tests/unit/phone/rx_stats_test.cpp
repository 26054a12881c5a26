#include "phone/rx_stats.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tesk::ManualClock;
using tesk::phone::RxStats;

namespace {
struct Packet {
  uint16_t seq;
  uint32_t ts;
};

nlohmann::json feed(std::initializer_list<Packet> packets) {
  ManualClock clock;
  RxStats s(8000, clock);
  for (auto p : packets) {
    s.update(p.seq, p.ts);
    clock.advance(20ms);
  }
  return s.summary();
}
}  // namespace

TEST(RxStats, LossAcrossWrapsReorderingAndDuplicates) {
  struct Case {
    const char* name;
    std::initializer_list<Packet> packets;
    uint64_t rx, lost;
    double lossPct;
  } cases[] = {
      {"one packet", {{7, 0}}, 1, 0, 0},
      {"wrap in order", {{65534, 0}, {65535, 160}, {0, 320}, {1, 480}}, 4, 0, 0},
      {"late packet after wrap", {{65534, 0}, {0, 320}, {65535, 160}, {1, 480}}, 4, 0, 0},
      {"duplicate after wrap never negative", {{65535, 0}, {0, 160}, {65535, 0}}, 3, 0, 0},
      {"one of ten missing", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}}, 9, 1, 10},
      {"one of three", {{1, 0}, {3, 0}}, 2, 1, 33.3},
      {"duplicate fills the count of a lost packet", {{1, 0}, {1, 0}, {3, 0}}, 3, 0, 0},
  };
  for (const auto& c : cases) {
    auto j = feed(c.packets);
    EXPECT_EQ(j["rx"], c.rx) << c.name;
    EXPECT_EQ(j["lost"], c.lost) << c.name;
    EXPECT_DOUBLE_EQ(j["lossPct"].get<double>(), c.lossPct) << c.name;
  }
}

TEST(RxStats, LossPercentHalfRoundsAwayFromZero) {
  ManualClock clock;
  RxStats quarter(8000, clock);  // 1 of 400 lost: 0.25 % shows as 0.3
  for (uint16_t i = 0; i < 400; ++i) {
    if (i != 200) quarter.update(i, 0);
  }
  EXPECT_DOUBLE_EQ(quarter.summary()["lossPct"].get<double>(), 0.3);

  RxStats withDuplicate(8000, clock);
  withDuplicate.update(0, 0);
  withDuplicate.update(2, 0);
  withDuplicate.update(0, 0);  // a duplicate counts as received
  withDuplicate.update(4, 0);
  EXPECT_DOUBLE_EQ(withDuplicate.summary()["lossPct"].get<double>(), 20);  // 1 of 5
}

TEST(RxStats, JitterFollowsArrivalAgainstTimestamps) {
  ManualClock clock;
  RxStats s(0, clock);  // 0 falls back to 8000 Hz
  s.update(0, 0);
  EXPECT_DOUBLE_EQ(s.summary()["jitterMs"].get<double>(), 0);
  // Perfectly paced packets keep the jitter at zero.
  for (uint16_t i = 1; i < 50; ++i) {
    clock.advance(20ms);
    s.update(i, i * 160u);
  }
  EXPECT_DOUBLE_EQ(s.summary()["jitterMs"].get<double>(), 0);
  // One packet 1280 clock units (160 ms) late: jitter = 1280/16 = 80 units = 10 ms.
  clock.advance(180ms);
  s.update(50, 50 * 160u);
  EXPECT_DOUBLE_EQ(s.summary()["jitterMs"].get<double>(), 10);
}

TEST(RxStats, SenderTimestampWrapDoesNotSpikeJitter) {
  ManualClock clock;
  RxStats s(8000, clock);
  uint32_t ts = 0xFFFFFFFFu - 160 * 5;
  for (uint16_t i = 0; i < 20; ++i) {
    s.update(i, ts);
    ts += 160;
    clock.advance(20ms);
  }
  EXPECT_DOUBLE_EQ(s.summary()["jitterMs"].get<double>(), 0);
}

TEST(RxStats, TxCountsFramesBeforeAnyPacket) {
  ManualClock clock;
  RxStats s(8000, clock);
  s.addTx();
  s.addTx();
  auto j = s.summary();
  EXPECT_EQ(j["tx"], 2u);
  EXPECT_EQ(j["rx"], 0u);
  EXPECT_DOUBLE_EQ(j["lossPct"].get<double>(), 0);
}
