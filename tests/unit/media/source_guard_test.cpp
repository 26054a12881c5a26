// Which sender a call's plain RTP is taken from: the negotiated address, or a far end behind NAT latched
// only where the media are new or its own stream goes on, after its silence and several consistent audio
// packets in a row.
#include "media/source_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tesk::media {
namespace {

using namespace std::chrono_literals;
using Verdict = SourceGuard::Verdict;

struct Packet {
  const char* from;  // "sdp", "nat", "moved" or "other"
  std::uint32_t ssrc;
  std::uint16_t seq;
  bool audio;
  int atMs;
  Verdict expected;
};

Endpoint address(const std::string& who) {
  if (who == "sdp") return *Endpoint::parse("192.0.2.10", 4000);
  if (who == "nat") return *Endpoint::parse("198.51.100.7", 61000);
  if (who == "moved") return *Endpoint::parse("198.51.100.7", 61999);
  if (who == "sdp host") return *Endpoint::parse("192.0.2.10", 4002);  // another port of the signalled host
  return *Endpoint::parse("203.0.113.66", 5004);
}

TEST(SourceGuard, TakesOnlyTheNegotiatedSourceOrALatchAfterSilence) {
  const auto A = Verdict::Accept, L = Verdict::Latched, R = Verdict::Refuse;
  struct Case {
    const char* name;
    std::vector<Packet> packets;
  } cases[] = {
      {"the negotiated source, also in IPv4-mapped form", {{"sdp", 1, 1, true, 0, A}, {"sdp", 1, 2, true, 20, A}}},
      {"one stray packet never moves anything", {{"other", 9, 1, true, 2000, R}, {"sdp", 1, 1, true, 2020, A}}},
      {"no latch while the negotiated source may still speak",
       {{"nat", 5, 1, true, 100, R}, {"nat", 5, 2, true, 120, R}, {"nat", 5, 3, true, 140, R}, {"nat", 5, 4, true, 160, R},
        {"nat", 5, 5, true, 180, R}, {"nat", 5, 6, true, 200, R}}},
      {"a far end behind NAT after a second of silence, with its fifth packet in a row",
       {{"nat", 5, 1, true, 1000, R}, {"nat", 5, 2, true, 1020, R}, {"nat", 5, 3, true, 1040, R},
        {"nat", 5, 4, true, 1060, R}, {"nat", 5, 5, true, 1080, L}, {"nat", 5, 6, true, 1100, A},
        {"sdp", 1, 1, true, 1120, L}}},
      {"a sender that changes SSRC or skips numbers starts its run again",
       {{"other", 5, 1, true, 1000, R}, {"other", 5, 2, true, 1020, R}, {"other", 6, 3, true, 1040, R},
        {"other", 6, 5, true, 1060, R}, {"other", 6, 6, true, 1080, R}, {"other", 6, 7, true, 1100, R},
        {"other", 6, 8, true, 1120, R}, {"other", 6, 9, true, 1140, L}}},
      {"other payload types never latch",
       {{"nat", 5, 1, false, 1000, R}, {"nat", 5, 2, false, 1020, R}, {"nat", 5, 3, false, 1040, R},
        {"nat", 5, 4, false, 1060, R}, {"nat", 5, 5, false, 1080, R}, {"nat", 5, 6, false, 1100, R}}},
      {"a second sender in between does not break the candidate's run",
       {{"nat", 5, 1, true, 1000, R}, {"other", 9, 70, true, 1005, R}, {"nat", 5, 2, true, 1020, R},
        {"other", 9, 71, true, 1025, R}, {"nat", 5, 3, true, 1040, R}, {"nat", 5, 4, true, 1060, R},
        {"nat", 5, 5, true, 1080, L}}},
      {"the negotiated source speaking again ends the silence",
       {{"nat", 5, 1, true, 1000, R}, {"nat", 5, 2, true, 1020, R}, {"sdp", 1, 1, true, 1030, A},
        {"nat", 5, 3, true, 1040, R}, {"nat", 5, 4, true, 1060, R}, {"nat", 5, 5, true, 1080, R},
        {"nat", 5, 6, true, 1100, R}, {"nat", 5, 7, true, 1120, R}}},
  };
  for (const auto& c : cases) {
    SourceGuard guard;
    Clock::time_point t0{};
    guard.reset(address("sdp"), t0);
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const auto& p = c.packets[i];
      Endpoint from = address(p.from);
      if (i == 1 && std::string(p.from) == "sdp") from = from.forFamily(AF_INET6);
      EXPECT_EQ(guard.check(from, p.ssrc, p.seq, p.audio, t0 + std::chrono::milliseconds(p.atMs)), p.expected)
          << c.name << ", packet " << i;
    }
  }
}

// A sender on another host sprays audio from half a second before the far end's first packet and on through the
// call; the far end sends from another port than its SDP names. Where its source can be told from the
// sender's (the signalled address, or another port of the signalled host), the far end takes the stream with
// its fifth packet at most and keeps it; from another host it cannot be told apart, and the sender keeps it.
TEST(SourceGuard, TheFarEndOnItsSignalledHostWinsOverASenderOnAnotherHost) {
  const struct Case {
    const char* farEnd;
    int farEndFromMs;
    bool farEndWins;
  } cases[] = {
      {"sdp host", 1000, true},  // its NAT or firewall gave it another port
      {"sdp host", 3000, true},  // after the sender latched
      {"sdp", 1000, true},
      {"nat", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.farEnd) + " from " + std::to_string(c.farEndFromMs) + " ms");
    SourceGuard guard;
    const Clock::time_point t0{};
    guard.reset(address("sdp"), t0);
    int farEndTakenAt = -1, senderTakenAfter = 0, farEndRefusedAfter = 0;
    for (int t = 500, k = 0; t < 6000; t += 20, ++k) {
      const auto now = t0 + std::chrono::milliseconds(t);
      const bool senderTaken =
          guard.check(address("other"), 0xbad, static_cast<std::uint16_t>(k), true, now) != Verdict::Refuse;
      if (farEndTakenAt >= 0 && senderTaken) ++senderTakenAfter;
      if (t < c.farEndFromMs) continue;
      const auto seq = static_cast<std::uint16_t>(100 + (t - c.farEndFromMs) / 20);
      const bool farEndTaken = guard.check(address(c.farEnd), 7, seq, true, now) != Verdict::Refuse;
      if (farEndTaken && farEndTakenAt < 0) farEndTakenAt = t;
      if (!farEndTaken && farEndTakenAt >= 0) ++farEndRefusedAfter;
    }
    if (c.farEndWins) {
      EXPECT_GE(farEndTakenAt, 0) << "the far end takes its stream";
      EXPECT_LE(farEndTakenAt, c.farEndFromMs + 80) << "with its fifth packet at most";
      EXPECT_EQ(senderTakenAfter, 0) << "and the sender never again";
      EXPECT_EQ(farEndRefusedAfter, 0);
    } else {
      EXPECT_EQ(farEndTakenAt, -1) << "two sources on other hosts than the signalled one: the first keeps it";
    }
    // The stream whose RTCP may be learnt is the one taken: the sender's SSRC no longer counts once it lost.
    EXPECT_EQ(guard.streamSsrc(), c.farEndWins ? 7u : 0xbadu);
  }
}

TEST(SourceGuard, ANewOfferAnswerForgetsTheLatch) {
  SourceGuard guard;
  Clock::time_point t0{};
  guard.reset(address("sdp"), t0);
  Verdict last = Verdict::Refuse;
  for (std::uint16_t i = 0; i < 5; ++i) {
    last = guard.check(address("nat"), 5, i, true, t0 + 1s + i * 20ms);
  }
  ASSERT_EQ(last, Verdict::Latched);
  EXPECT_EQ(guard.streamSsrc(), 5u);
  guard.reset(address("sdp"), t0 + 2s);
  EXPECT_EQ(guard.streamSsrc(), std::nullopt) << "no stream whose RTCP may be learnt until the far end is heard";
  EXPECT_EQ(guard.check(address("nat"), 5, 5, true, t0 + 2s + 20ms), Verdict::Refuse);
  EXPECT_EQ(guard.accepted(), address("sdp"));
}

// Silence on hold is no silence: another sender cannot win the latch while the call is held, nor just after
// the resume before the far end has had its second to speak; once the media flow both ways, it can again.
TEST(SourceGuard, NothingLatchesOnHoldNorRightAfterTheResume) {
  SourceGuard guard;
  Clock::time_point t0{};
  guard.reset(address("sdp"), t0);
  auto run = [&](Clock::time_point from, std::uint16_t seq) {
    bool latched = false;  // five packets in a row latch
    for (std::uint16_t i = 0; i < 5; ++i) {
      latched = guard.check(address("other"), 9, seq + i, true, from + i * 20ms) == Verdict::Latched;
    }
    return latched ? Verdict::Latched : Verdict::Refuse;
  };
  guard.renew(false, t0 + 1s);  // held
  EXPECT_EQ(run(t0 + 3s, 1), Verdict::Refuse) << "held, the far end silent for two seconds";
  guard.renew(true, t0 + 5s);  // resumed
  EXPECT_EQ(run(t0 + 5s + 100ms, 20), Verdict::Refuse) << "just after the resume";
  EXPECT_EQ(guard.check(address("sdp"), 1, 1, true, t0 + 5s + 300ms), Verdict::Accept);
  EXPECT_EQ(run(t0 + 7s, 40), Verdict::Refuse) << "a far end silent for a second once heard after the resume";
}

// Once the far end has been heard, only its own stream may move: a pause of its audio lets no other sender
// in, whether it sends from its SDP address or from a NAT's port. An offer/answer, or the start of the call,
// lets a new source be learnt, but a sender there neither breaks the run of a far end sending all along nor
// keeps the stream once the far end's earlier source speaks again.
TEST(SourceGuard, APauseOfTheFarEndLetsOnlyItsOwnStreamMove) {
  const auto A = Verdict::Accept, L = Verdict::Latched, R = Verdict::Refuse;
  const std::optional<Verdict> any;
  struct Run {
    const char* from;  // "far" (its SDP address, or its NAT's port), "moved" (a new port), "other", or "renew"
    std::uint32_t ssrc;
    std::uint16_t seq;
    int atMs, count, everyMs;
    std::optional<Verdict> others, last;
  };
  const Run farEndTalks{"far", 1, 1, 1000, 50, 20, any, A};  // numbered 1 to 50, the last at 1980 ms
  struct Case {
    const char* name;
    std::vector<Run> runs;  // their packets are taken in the order of their times
  } cases[] = {
      {"an off-path sender in a row and then twice a second during the far end's pause",
       {farEndTalks, {"other", 9, 100, 3000, 6, 20, R, R}, {"other", 9, 106, 3500, 3, 500, R, R},
        {"far", 1, 51, 4600, 3, 20, A, A}, {"other", 9, 109, 4610, 1, 20, R, R}}},
      {"the far end's stream going on from a new port, once its old port has been silent for a second",
       {farEndTalks, {"moved", 1, 51, 2100, 45, 20, R, L}, {"moved", 1, 96, 3000, 2, 20, A, A}}},
      {"another stream, or the far end's numbers out of step, never move it",
       {farEndTalks, {"moved", 2, 51, 3000, 6, 20, R, R}, {"moved", 1, 20000, 3200, 6, 20, R, R},
        {"moved", 1, 40, 3400, 6, 20, R, R}, {"far", 1, 51, 3600, 1, 20, A, A}}},
      {"a sender learnt after an offer/answer while the far end is silent gives the stream back at once",
       {farEndTalks, {"renew", 0, 0, 2000, 1, 20, any, any}, {"other", 9, 100, 3100, 5, 20, R, L},
        {"far", 1, 51, 3300, 1, 20, L, L}, {"other", 9, 105, 3310, 5, 20, R, R}, {"other", 9, 110, 5000, 6, 20, R, R},
        {"far", 1, 52, 5200, 1, 20, A, A}}},
      {"a sender that comes in with a burst as the start's wait ends, the far end sending from the start",
       {{"far", 1, 1, 0, 60, 20, any, A}, {"other", 9, 100, 950, 6, 10, R, R}, {"other", 9, 106, 1300, 6, 20, R, R}}},
  };
  for (const char* far : {"sdp", "nat"}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (std::string(far) == "nat" ? ", behind NAT" : "");
      struct Packet {
        int atMs;
        const Run* run;
        int index;
      };
      std::vector<Packet> packets;
      for (const auto& r : c.runs) {
        for (int i = 0; i < r.count; ++i) packets.push_back({r.atMs + i * r.everyMs, &r, i});
      }
      std::stable_sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) { return a.atMs < b.atMs; });
      SourceGuard guard;
      Clock::time_point t0{};
      guard.reset(address("sdp"), t0);
      for (const auto& p : packets) {
        const auto& r = *p.run;
        const std::string from = r.from;
        auto at = t0 + std::chrono::milliseconds(p.atMs);
        if (from == "renew") {
          guard.renew(true, at);
          continue;
        }
        auto seq = static_cast<std::uint16_t>(r.seq + p.index);
        auto got = guard.check(address(from == "far" ? far : from), r.ssrc, seq, true, at);
        auto expected = p.index + 1 == r.count ? r.last : r.others;
        if (expected) {
          EXPECT_EQ(got, *expected) << what << ": " << from << " packet " << seq;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tesk::media
