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

// The audio device takes packets once per period, so one may be taken up to a period after it came: its
// age puts it back where it arrived, and evenly paced packets show no jitter.
TEST(RxStats, PacketsTakenLateCountFromWhenTheyArrived) {
  ManualClock clock;
  RxStats s(8000, clock);
  for (uint16_t i = 0; i < 50; i += 2) {
    clock.advance(40ms);
    s.update(i, i * 160u, 1, 20ms);
    s.update(i + 1, (i + 1) * 160u, 1, 0ms);
  }
  EXPECT_DOUBLE_EQ(s.summary()["jitterMs"].get<double>(), 0);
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

namespace {
// One packet of a far end's stream as it arrives: its header fields and the arrival time.
struct Arrival {
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  int atMs;
};
using Stream = std::vector<Arrival>;

// n audio packets of 20 ms at 8 kHz, sent on time: packet i leaves at startMs + 20 i with the timestamp
// of that moment (offset by the source's own random start).
Stream audio(uint32_t ssrc, uint16_t seq, uint32_t tsBase, int startMs, int n) {
  Stream s;
  for (int i = 0; i < n; ++i) {
    int at = startMs + 20 * i;
    s.push_back({static_cast<uint16_t>(seq + i), tsBase + static_cast<uint32_t>(at) * 8, ssrc, at});
  }
  return s;
}

// One RFC 4733 key: its packets every 20 ms all carry the event's start timestamp, and the end packet
// goes three times, each with a sequence number of its own.
Stream dtmfKey(uint32_t ssrc, uint16_t seq, uint32_t tsBase, int startMs, int updates) {
  Stream s;
  for (int i = 0; i < updates + 3; ++i) {
    int at = startMs + 20 * std::min(i, updates);
    s.push_back({static_cast<uint16_t>(seq + i), tsBase + static_cast<uint32_t>(startMs) * 8, ssrc, at});
  }
  return s;
}

Stream join(std::initializer_list<Stream> parts) {
  Stream all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Stream without(Stream s, uint16_t seq) {
  std::erase_if(s, [seq](const Arrival& a) { return a.seq == seq; });
  return s;
}

nlohmann::json play(const Stream& packets) {
  ManualClock clock;
  RxStats s(8000, clock);
  auto start = clock.now();
  for (const auto& p : packets) {
    auto at = start + std::chrono::milliseconds(p.atMs);
    if (at > clock.now()) clock.advance(at - clock.now());
    s.update(p.seq, p.ts, p.ssrc);
  }
  return s.summary();
}
}  // namespace

TEST(RxStats, EveryPacketOfTheStreamCountsWhateverItCarries) {
  constexpr uint32_t A = 0x1111, B = 0x2222, tsA = 90000, tsB = 4000000000u;
  struct Case {
    const char* name;
    Stream packets;
    uint64_t rx, lost;
    double lossPct, jitterMs;
  } cases[] = {
      // Three keys between audio: 7 + 3 event packets each, in the audio's numbering and on time.
      {"DTMF bursts",
       join({audio(A, 100, tsA, 0, 10), dtmfKey(A, 110, tsA, 200, 7), audio(A, 120, tsA, 400, 5),
             dtmfKey(A, 125, tsA, 500, 7), audio(A, 135, tsA, 700, 5), dtmfKey(A, 140, tsA, 800, 7),
             audio(A, 150, tsA, 1000, 10)}),
       60, 0, 0, 0},
      {"DTMF burst with one event packet lost",
       without(join({audio(A, 100, tsA, 0, 10), dtmfKey(A, 110, tsA, 200, 7), audio(A, 120, tsA, 400, 10)}), 113),
       29, 1, 3.3, 0},
      // Comfort noise every 200 ms during a pause: fewer packets, numbering unbroken.
      {"comfort noise in a pause",
       join({audio(A, 1, tsA, 0, 5), {{6, tsA + 300 * 8, A, 300}, {7, tsA + 500 * 8, A, 500}},
             audio(A, 8, tsA, 700, 5)}),
       12, 0, 0, 0},
      // The sender numbers anew from 40000: a restart, not 38998 packets lost.
      {"restart far ahead", join({audio(A, 1000, tsA, 0, 10), audio(A, 40000, tsA, 200, 10)}), 20, 0, 0, 0},
      {"restart far behind", join({audio(A, 30000, tsA, 0, 10), audio(A, 5, tsA, 200, 10)}), 20, 0, 0, 0},
      {"loss before a restart stays counted",
       join({without(audio(A, 1000, tsA, 0, 10), 1004), audio(A, 40000, tsA, 200, 10)}), 19, 1, 5, 0},
      // One packet from far away is a stray: counted as received, the numbering goes on.
      {"stray packet", join({audio(A, 1000, tsA, 0, 5), {{40000, tsA + 100 * 8, A, 100}}, audio(A, 1005, tsA, 100, 5)}),
       11, 0, 0, 0},
      {"late packet across a wrap",
       join({audio(A, 65530, tsA, 0, 6), without(audio(A, 0, tsA, 120, 4), 0), {{0, tsA + 120 * 8, A, 200}}}), 10, 0,
       0, 5},  // 80 ms late: 640 units / 16

      {"late packet from before the first one", {{2, tsA, A, 0}, {3, tsA + 160, A, 20}, {65535, tsA - 480, A, 40}},
       3, 0, 0, 6.3},
      {"packet lost across a wrap", without(audio(A, 65533, tsA, 0, 10), 0), 9, 1, 10, 0},
      // A new source (the PBX re-anchors the media): its own numbering and timestamps, counts again.
      {"new SSRC", join({without(audio(A, 100, tsA, 0, 10), 105), audio(B, 7000, tsB, 200, 10)}), 19, 1, 5, 0},
  };
  for (const auto& c : cases) {
    auto j = play(c.packets);
    EXPECT_EQ(j["rx"], c.rx) << c.name;
    EXPECT_EQ(j["lost"], c.lost) << c.name;
    EXPECT_DOUBLE_EQ(j["lossPct"].get<double>(), c.lossPct) << c.name;
    EXPECT_DOUBLE_EQ(j["jitterMs"].get<double>(), c.jitterMs) << c.name;
  }
}
