// A connected call's sending on the real path (Call::run, its media thread and alarm, the audio devices' turns
// on the null backend) as the far end's socket sees it. The phone's and the devices' clock is moved by hand in
// lockstep: each step of 1 ms, then every device and the media thread have done what was due and sleep again,
// so each packet is stamped with the clock's time it left at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "far_end.hpp"

namespace tesk::phone::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kStep = 1ms;
// Each device's thread, and the media thread while the devices carry the audio.
constexpr int kSleepers = 3;

struct Seen {
  Clock::time_point at;
  std::uint16_t seq;
  std::uint32_t timestamp;
};

// Our packets as the far end's socket takes them.
class FarSocket {
 public:
  explicit FarSocket(sip::RtpMedia& theirs) : reader_(*theirs.audioReader(nullptr)) {}
  // Everything that came so far, stamped `at`.
  void drain(Clock::time_point at, std::vector<Seen>& out) {
    media::ReceivedPacket p;
    while (true) {
      auto got = reader_->receive(Steady::now(), buf_, p);
      if (!got || !*got) return;
      out.push_back({at, p.header.sequence, p.header.timestamp});
    }
  }
  // Waits up to `limit` of the steady clock for the next packet; its arrival on that clock.
  std::optional<Steady::time_point> next(Steady::duration limit) {
    media::ReceivedPacket p;
    auto got = reader_->receive(Steady::now() + limit, buf_, p);
    if (!got || !*got) return std::nullopt;
    return Steady::now() - p.age;
  }

 private:
  std::shared_ptr<media::Reader> reader_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(2048);
};

// A call run on a hand-moved clock, its devices handing over their periods in blocks of `block` (none: one
// 20 ms period at a time).
struct ClockedCall {
  ManualClock clock;
  CallRig rig{&clock, &clock, PhoneOptions{.mediaClock = &clock}};
  std::shared_ptr<sip::RtpMedia> theirs;
  std::shared_ptr<Call> call;
  std::optional<FarSocket> far;
  Context dialog = Context::background().withCancel();
  std::thread runner;
  std::vector<Seen> seen;

  explicit ClockedCall(std::optional<std::chrono::microseconds> block) {
    if (block) {
      rig.backend->setPlaybackBlock(*block);
      rig.backend->setCaptureBlock(std::chrono::duration_cast<std::chrono::milliseconds>(*block));
    }
    call = connectedCall(rig, theirs);
    if (!call) return;
    far.emplace(*theirs);
    runner = std::thread([this] { call->run(dialog); });
  }
  ~ClockedCall() {
    dialog.cancel();
    if (runner.joinable()) runner.join();
  }

  // Moves the clock until the devices carry the call (the media thread then sleeps on the clock). Until then
  // the media thread waits on its socket on the steady clock, so the steps follow that clock.
  bool warmUp() {
    for (auto until = Steady::now() + 30s; Steady::now() < until;) {
      step(kStep, false);
      if (clock.awaitSleepers(kSleepers, 2ms) && rig.backend->running().size() >= 2) {
        // Two frames more in lockstep, so the media thread surely watches the devices.
        for (int i = 0; i < 40; ++i) step(kStep);
        seen.clear();
        return true;
      }
    }
    return false;
  }

  // One step: everything due is done, then what reached the far end is stamped with the clock's time.
  void step(Clock::duration d, bool lockstep = true) {
    clock.advance(d);
    rig.backend->settle();
    if (lockstep) EXPECT_TRUE(clock.awaitSleepers(kSleepers, 60s)) << "the media thread never slept again";
    far->drain(clock.now(), seen);
  }
  void run(Clock::duration d) {
    for (auto end = clock.now() + d; clock.now() < end;) step(kStep);
  }
};

// From the packets' sequence numbers: none lost or repeated.
int sequenceBreaks(const std::vector<Seen>& s) {
  int n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) n += s[i].seq != static_cast<std::uint16_t>(s[i - 1].seq + 1);
  return n;
}

int crowds(const std::vector<Seen>& s) {  // times 3 packets within 10 ms
  int n = 0;
  for (std::size_t i = 2; i < s.size(); ++i) n += s[i].at - s[i - 2].at < 10ms;
  return n;
}

}  // namespace

// Whatever the devices' periods, each slot leaves on its own within a few ms of its time: 50 packets a
// second, none right behind another, no gap over 30 ms but the one that moves the slots to devices in step.
TEST(CallSendClock, EverySlotLeavesOnTimeWhateverTheDevicesPeriods) {
  struct Case {
    const char* what;
    std::optional<std::chrono::microseconds> block;
  } cases[] = {
      {"20 ms periods in step", std::nullopt},
      {"a quantum of 4096 at 48 kHz", 85333us},
      {"100 ms bursts", 100000us},
      {"a quantum of 8192 at 48 kHz", 170667us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockedCall call(c.block);
    ASSERT_TRUE(call.call);
    ASSERT_TRUE(call.warmUp()) << "the devices never carried the call";
    call.run(4s);
    const auto& s = call.seen;
    ASSERT_GT(s.size(), 10u);
    const double perSecond = double(s.size()) / 4.0;
    int pairs = 0, longGaps = 0;
    Clock::duration worstGap{};
    for (std::size_t i = 1; i < s.size(); ++i) {
      pairs += s[i].at - s[i - 1].at < 5ms;
      longGaps += s[i].at - s[i - 1].at > 30ms;
      worstGap = std::max(worstGap, s[i].at - s[i - 1].at);
    }
    std::printf("%s: %.2f packets a second, %d right behind another, %d gaps over 30 ms, worst %lld ms\n", c.what,
                perSecond, pairs, longGaps,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worstGap).count()));
    EXPECT_NEAR(perSecond, 50.0, 0.25);
    EXPECT_EQ(pairs, 0) << "packets that left right behind another";
    EXPECT_LE(longGaps, 1) << "slots that left late";
    EXPECT_LE(worstGap, 40ms);
    EXPECT_EQ(crowds(s), 0);
    EXPECT_EQ(sequenceBreaks(s), 0);
  }
}

// A stall of the whole process (the clock jumps, as after SIGSTOP): no catch-up burst after it, the RTP
// timestamps step over the skipped slots and keep to the clock, the sequence numbers do not skip.
TEST(CallSendClock, AStallOfTheProcessSkipsItsSlotsAndTheTimestampsStepOverThem) {
  for (auto stall : {300ms, 600ms, 1500ms}) {
    SCOPED_TRACE(std::to_string(stall.count()) + " ms");
    ClockedCall call(std::nullopt);
    ASSERT_TRUE(call.call);
    ASSERT_TRUE(call.warmUp());
    call.run(1s);
    const auto stalledAt = call.clock.now();
    call.step(stall);
    call.run(2s);
    const auto& s = call.seen;
    ASSERT_GT(s.size(), 100u);
    int afterStall = 0;
    double worstSkewMs = 0;
    for (const auto& p : s) {
      afterStall += p.at > stalledAt && p.at <= stalledAt + stall + 100ms;
      const double rtpMs = double(static_cast<std::uint32_t>(p.timestamp - s.front().timestamp)) / 8.0;
      const double wallMs = std::chrono::duration<double, std::milli>(p.at - s.front().at).count();
      worstSkewMs = std::max(worstSkewMs, std::abs(rtpMs - wallMs));
    }
    std::printf("stall of %lld ms: %d packets in the 100 ms after it, timestamps up to %.0f ms off the clock\n",
                static_cast<long long>(stall.count()), afterStall, worstSkewMs);
    // The 2 slots left owed within the rule's margin, then the 100 ms's 5 and the one due as the stall ended.
    EXPECT_LE(afterStall, 8) << "a catch-up burst";
    EXPECT_EQ(crowds(s), 0);
    EXPECT_LE(worstSkewMs, 60) << "the timestamps left behind the sampling clock";
    EXPECT_EQ(sequenceBreaks(s), 0);
  }
}

// The first packet leaves at once, while the desktop still handles the answer (closing the ringing popup
// holds the emitting thread) and the devices are still opening, and the clock starts with it: nothing is owed
// for the time before.
TEST(CallSendClock, TheFirstPacketLeavesAtOnceAndStartsTheClock) {
  CallRig rig;
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarSocket far(*theirs);
  std::vector<Steady::time_point> heard;
  std::atomic<bool> tenHeard{false};
  // The devices open once the far end has heard our first 10 packets (or after 5 s), as a busy sound server
  // takes its time: until then only the media thread can send.
  rig.timed->setBeforeOpen([&](const audio::DeviceConfig&) {
    for (auto until = Steady::now() + 5s; !tenHeard && Steady::now() < until;) std::this_thread::sleep_for(1ms);
  });
  // The desktop hears of the answer and is busy with it until the far end has those 10 packets.
  rig.events.onEvent = [&](const std::string& name, const nlohmann::json& p) {
    if (name != "call" || p["state"] != "active") return;
    while (heard.size() < 10) {
      auto at = far.next(5s);
      if (!at) break;
      heard.push_back(*at);
    }
    tenHeard = true;
  };
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  ASSERT_TRUE(rig.events.awaitEvent("call"));
  EXPECT_EQ(heard.size(), 10u) << "the first packet waited for the desktop";
  while (heard.size() < 60) {
    auto at = far.next(5s);
    if (!at) break;
    heard.push_back(*at);
  }
  dialog.cancel();
  runner.join();
  ASSERT_EQ(heard.size(), 60u);
  int crowds = 0, firstTenth = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    crowds += i >= 2 && heard[i] - heard[i - 2] < 10ms;
    firstTenth += heard[i] - heard.front() < 100ms;
  }
  EXPECT_EQ(crowds, 0) << "3 packets within 10 ms";
  EXPECT_LE(firstTenth, 7) << "packets in the first 100 ms";
}

}  // namespace tesk::phone::testing
