// Who sends a call's packets when, on simulated time: the audio devices' periods, which may come in bursts,
// pause or start late, each take a turn at the sender (and fill the microphone queue); the call's media thread
// watches them as Call::runMedia does, and wakes for a slot only when the alarm that each send sets to the
// pacer's lateAt() goes off. Judged as the far end sees the packets, from the first one on.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "phone/send_pacer.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using tesk::phone::SendPacer;

// Named: a unity build compiles this file beside the pacer's tests, whose constants have the same names.
namespace send_loop {

using TimePoint = Clock::time_point;
constexpr auto kTick = 500us;
constexpr auto kFrame = 20ms;
constexpr auto kRun = 6s;
// Call::runMedia's: the watch while the devices carry the audio, and the silence that ends their carrying.
constexpr auto kDeviceWatch = 100ms;
constexpr auto kDeviceStall = 200ms;
// MediaPump::turn's: its turns ride on the far end's packets, else on a deadline 25 ms after the last turn.
constexpr auto kTurnDeadline = 25ms;
constexpr auto kTurnSlack = 5ms;

struct Devices {
  Clock::duration start = 0ms;  // the first period, after the call's start
  // The sound server's cycle: each 20 ms period runs at the end of the cycle it falls in, so a cycle longer
  // than a period hands over several at once (a raised quantum).
  Clock::duration cycle = kFrame;
  Clock::duration pauseEvery = 0ms, pause = 0ms;  // no period in the last `pause` of every `pauseEvery`
  Clock::duration firstPause = 0ms;               // after the first period, nothing for this long
};

// The cycle of a quantum of `frames` at 48 kHz.
constexpr Clock::duration quantum(int frames) { return std::chrono::microseconds(frames * 1'000'000LL / 48'000); }

// When device period i's callback runs: at the end of its cycle, after the start; a pause holds every period
// that falls in it until its end.
TimePoint periodRuns(const Devices& d, TimePoint t0, int i) {
  const auto due = d.start + kFrame * (i + 1);
  TimePoint at = t0 + 3ms + (due + d.cycle - 1ns) / d.cycle * d.cycle;
  if (i > 0 && d.firstPause > 0ms) at = std::max(at, t0 + 3ms + d.start + kFrame + d.firstPause);
  if (d.pauseEvery > 0ms) {
    const auto into = (at - t0) % d.pauseEvery;
    if (into >= d.pauseEvery - d.pause) at += d.pauseEvery - into;
  }
  return at;
}

struct Outcome {
  std::vector<TimePoint> sent;
  int threadWakes = 0;
};

Outcome simulate(const Devices& d) {
  const TimePoint t0{};
  SendPacer pacer(t0);
  audio::MicQueue mic;
  Outcome out;
  TimePoint now = t0, lastTurn = t0;
  std::optional<TimePoint> alarm, lastPlayback;
  auto sendDue = [&] {
    EXPECT_TRUE(pacer.step(now, &mic, [&](const audio::Frame*) {
      out.sent.push_back(now);
      return true;
    }));
    alarm = pacer.lateAt();
    lastTurn = now;
  };
  int period = 0;
  // The media thread: sleeping until threadWake (a turn's deadline or the watch's end), or until the alarm
  // while it watches.
  bool watching = false;
  TimePoint threadWake = t0;
  for (; now < t0 + kRun; now += kTick) {
    for (; periodRuns(d, t0, period) <= now; ++period) {
      mic.offer(audio::Frame(160, 1));
      lastPlayback = now;
      sendDue();
    }
    const bool packetArrives = (now - t0) % kFrame == 11ms;  // the far end's stream
    bool woke = false;
    if (watching) {
      if (alarm && *alarm <= now) {
        woke = true;
        alarm.reset();  // the alarm is read once it went off
        sendDue();
      } else {
        woke = now >= threadWake;
      }
    } else if (now >= threadWake || packetArrives) {
      woke = true;
      if (now - lastTurn >= kFrame - kTurnSlack) sendDue();
    }
    if (!woke) continue;
    ++out.threadWakes;
    watching = lastPlayback && now - *lastPlayback < kDeviceStall;
    threadWake = watching ? now + kDeviceWatch : lastTurn + kTurnDeadline;
  }
  return out;
}


// 50 packets a second, no gap over 60 ms and never 3 within 10 ms, from the first packet on, whatever the
// devices' periods do; and with devices in step the media thread wakes no more than its watch needs.
TEST(SendLoop, SlotsFollowTheCallsClockWhateverTheDevicesPeriods) {
  struct Case {
    const char* what;
    Devices devices;
  } cases[] = {
      {"20 ms periods in step", {}},
      {"a quantum of 2048 at 48 kHz", {.cycle = quantum(2048)}},
      {"a quantum of 4096 at 48 kHz", {.cycle = quantum(4096)}},
      {"10 periods at once", {.cycle = 200ms}},
      {"a 200 ms pause every 2 s", {.pauseEvery = 2s, .pause = 200ms}},
      {"a 200 ms pause right after the first period", {.firstPause = 200ms}},
      {"devices that start 700 ms late", {.start = 700ms}},
      {"devices that start late, with a quantum of 4096", {.start = 700ms, .cycle = quantum(4096)}},
  };
  const double seconds = std::chrono::duration<double>(kRun).count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = simulate(c.devices);
    ASSERT_FALSE(r.sent.empty());
    EXPECT_NEAR(static_cast<double>(r.sent.size()) / seconds, 50.0, 0.5) << r.sent.size() << " packets";
    Clock::duration worstGap{};
    int crowds = 0;
    for (std::size_t i = 1; i < r.sent.size(); ++i) {
      worstGap = std::max(worstGap, r.sent[i] - r.sent[i - 1]);
      crowds += i >= 2 && r.sent[i] - r.sent[i - 2] < 10ms;
    }
    EXPECT_LE(worstGap, 60ms) << std::chrono::duration_cast<std::chrono::milliseconds>(worstGap).count() << " ms";
    EXPECT_EQ(crowds, 0) << "times 3 packets left within 10 ms";
    if (c.devices.cycle == kFrame && c.devices.pause == 0ms && c.devices.firstPause == 0ms && c.devices.start == 0ms) {
      EXPECT_LE(r.threadWakes / seconds, 1s / kDeviceWatch + 0.5) << "media thread wake-ups a second";
    }
  }
}

}  // namespace send_loop
