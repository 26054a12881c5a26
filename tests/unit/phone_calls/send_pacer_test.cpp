// The rhythm of a call's outgoing audio, on simulated time: a microphone that hands over its frames in blocks
// of any size, running a little fast or slow or not at all, and the turns that the audio devices give the
// sender (every playback period, and as a capture block comes in).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "phone/send_pacer.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using tesk::phone::SendPacer;

namespace {

using TimePoint = Clock::time_point;
constexpr auto kFrame = 20ms;
constexpr int kSamplesPerFrame = 160;  // 8000 Hz
constexpr auto kRun = 30s;

struct Mic {
  int blockFrames;  // frames per hand-over; 0: the microphone delivers nothing
  double pace;      // the microphone's clock against the wall clock: 1.005 is 0.5 % fast
  int lateMs = 0;   // each block leaves up to this much after its last frame (a busy sound server)
  // A sound server's stalls: every stallEveryMs it hands over nothing for stallMs, then all it captured
  // meanwhile at once; and the first firstFrames frames come together.
  int stallEveryMs = 0, stallMs = 0, firstFrames = 0;
};

// Block k's lateness: a fixed spread over 0..lateMs, late and early ones next to each other.
Clock::duration lateness(const Mic& mic, int block) {
  if (mic.lateMs == 0) return {};
  return std::chrono::milliseconds((block * 37 % 9) * mic.lateMs / 8);
}

struct Sent {
  int packets = 0;
  int skipped = 0;  // slots skipped, whose timestamps the stream stepped over
  int micFrames = 0;
  Clock::duration worstLate{};  // the longest a microphone frame waited after it was captured and came late
  int lastFrame = -1;            // the newest microphone frame sent
  bool inOrder = true;
  int seams = 0;                 // microphone frames sent one after the other that were not captured so
  bool lastWasMic = false;       // (a break in the sound other than at a silent frame)
  std::vector<TimePoint> at;     // when each packet left
};

// Runs the pacer over kRun. Frame i is captured when (i + 1) frames of the microphone's clock have passed;
// a block leaves the microphone when its last frame is captured, perhaps late, or held up by a stall. The
// sender gets a turn every 20 ms (the playback period, 7 ms out of step with the microphone) and as soon as a
// block is queued.
Sent run(std::optional<Mic> mic, int heldUpMs = 0) {
  const TimePoint t0{};
  audio::MicQueue queue;
  SendPacer pacer;
  Sent out;
  TimePoint now = t0;
  auto captured = [&](int i) {
    return t0 + std::chrono::duration_cast<Clock::duration>((i + 1) * kFrame / mic->pace);
  };
  // When frame i leaves the microphone, and how late its block is.
  auto handedOver = [&](int i) -> std::pair<TimePoint, Clock::duration> {
    const int block = i / mic->blockFrames;
    const Clock::duration late = lateness(*mic, block);
    TimePoint at = std::max(captured(block * mic->blockFrames + mic->blockFrames - 1), captured(mic->firstFrames - 1));
    at += late;
    if (mic->stallEveryMs > 0) {
      const auto every = std::chrono::milliseconds(mic->stallEveryMs);
      const auto into = (at - t0) % every;
      if (into >= every - std::chrono::milliseconds(mic->stallMs)) at += every - into;
    }
    return {at, late};
  };
  std::vector<Clock::duration> lateOf;  // each frame's block lateness, by frame
  auto send = [&](const audio::Frame* f) -> std::optional<TimePoint> {
    ++out.packets;
    out.at.push_back(now);
    if (f) {
      int i = (*f)[0];
      ++out.micFrames;
      out.worstLate = std::max(out.worstLate, now - captured(i) - lateOf[static_cast<std::size_t>(i)]);
      out.inOrder = out.inOrder && i > out.lastFrame;
      out.seams += out.lastWasMic && i != out.lastFrame + 1;
      out.lastFrame = i;
    }
    out.lastWasMic = f != nullptr;
    return now;
  };
  int nextFrame = 0;
  TimePoint nextTurn = t0 + 7ms;
  while (now < t0 + kRun) {
    std::optional<TimePoint> block;
    if (mic && mic->blockFrames > 0) block = handedOver(nextFrame).first;
    if (block && *block <= nextTurn) {
      now = *block;
      for (; handedOver(nextFrame).first == *block; ++nextFrame) {
        lateOf.push_back(handedOver(nextFrame).second);
        audio::Frame f(kSamplesPerFrame, 0);
        f[0] = static_cast<std::int16_t>(nextFrame);
        queue.offer(std::move(f));
      }
    } else {
      now = nextTurn;
      nextTurn += kFrame;
    }
    if (now >= t0 + kRun) break;
    // The sender's thread held up (a busy machine) for heldUpMs before every second second: no turns.
    if ((now - t0) % 2s >= 2s - std::chrono::milliseconds(heldUpMs)) continue;
    EXPECT_TRUE(pacer.step(now, mic ? &queue : nullptr, send, [&](std::size_t n) { out.skipped += int(n); }));
  }
  return out;
}

}  // namespace

// Whatever the microphone does, packets and their RTP timestamps (one frame's samples each) keep to the wall
// clock: 50 a second, evenly, as the far end sees them: never more than 2 within 10 ms, never a gap over 60 ms.
// Audio that comes after its moment went out silent is kept only up to an added delay of about a block and
// dropped beyond it, so no frame leaves much later than it was captured (beyond its block's own lateness), and
// the sound breaks only where a silent frame went out, never because a block came early.
TEST(SendPacer, PacketsFollowTheWallClockWhateverTheMicrophonesBlocks) {
  struct Case {
    const char* what;
    std::optional<Mic> mic;
    bool keepsAll;  // every captured frame is sent
    bool seamless;  // no break in the sound but at a silent frame
    int worstLateMs = 300;  // the longest a frame may leave after it was captured, beyond its block's lateness
    int senderHeldUpMs = 0;  // every 2 s the sender gets no turn for so long
  } cases[] = {
      {"20 ms frames", Mic{1, 1.0}, true, true},
      {"10 frames at a time (a raised quantum)", Mic{10, 1.0}, true, true},
      {"200 ms blocks up to 80 ms late, late and early in turn", Mic{10, 1.0, 80}, false, true},
      {"200 ms blocks up to 150 ms late", Mic{10, 1.0, 150}, false, true},
      {"2 s blocks", Mic{100, 1.0}, false, true},
      {"a microphone 0.5 % slow", Mic{1, 0.995}, true, true},
      {"a microphone 0.5 % fast", Mic{1, 1.005}, false, false},
      {"a microphone that delivers nothing", Mic{0, 1.0}, false, true},
      {"a sound server's sine source: a 220 ms stall every 2 s, 20 frames at once at the start",
       Mic{1, 1.0, 0, 2000, 220, 20}, false, true},
      {"a steady microphone that stalls for 300 ms now and then: 60 ms of its late audio kept",
       Mic{1, 1.0, 0, 15000, 300}, false, true, 80},
      // The slots that the hold-up made later than 2 may go at once are skipped, and their audio with them.
      {"20 ms frames, the sender held up for 160 ms every 2 s", Mic{1, 1.0}, false, false, 300, 160},
      {"no stream (on hold)", std::nullopt, false, true},
  };
  const double seconds = std::chrono::duration<double>(kRun).count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = run(c.mic, c.senderHeldUpMs);
    double perSecond = s.packets / seconds;
    // A hold-up of 160 ms skips the 6 slots later than 40 ms.
    const int mostSkipped = c.senderHeldUpMs > 0 ? int(kRun / 2s) * (c.senderHeldUpMs - 40) / 20 : 0;
    EXPECT_LE(s.skipped, mostSkipped);
    EXPECT_NEAR(perSecond, 50.0 - double(s.skipped) / seconds, 1.0) << s.packets << " packets in " << seconds << " s";
    double rtpSeconds = (s.packets + s.skipped) * double{kSamplesPerFrame} / 8000.0;
    EXPECT_LT(std::abs(rtpSeconds - seconds) / seconds, 0.01) << "RTP clock " << rtpSeconds << " s";
    // A block that comes early after a late one waits behind it: the spread of the blocks' lateness adds to it.
    const auto spread = std::chrono::milliseconds(c.mic ? c.mic->lateMs : 0);
    EXPECT_LE(s.worstLate, std::chrono::milliseconds(c.worstLateMs) + spread)
        << "a frame left " << std::chrono::duration_cast<std::chrono::milliseconds>(s.worstLate).count()
        << " ms after it was captured, beyond its block's own lateness";
    EXPECT_TRUE(s.inOrder);
    int crowds = 0, longGaps = 0;
    for (std::size_t i = 1; i < s.at.size(); ++i) {
      crowds += i >= 2 && s.at[i] - s.at[i - 2] < 10ms;
      longGaps += s.at[i] - s.at[i - 1] > 60ms;
    }
    EXPECT_EQ(crowds, 0) << "times 3 packets left within 10 ms";
    // A held-up sender leaves a gap where it was held up, and then catches up without a burst.
    const int holdUps = c.senderHeldUpMs > 0 ? static_cast<int>(kRun / 2s) : 0;
    EXPECT_LE(longGaps, holdUps) << "gaps over 60 ms between packets";
    if (c.seamless) {
      EXPECT_EQ(s.seams, 0);
    }
    if (c.keepsAll) {
      // Only the oldest of the first block, which waited for no slot, may go: the sending starts on time.
      int captured = s.lastFrame + 1;
      EXPECT_GE(s.micFrames, captured - std::max(c.mic->blockFrames, 1)) << "of " << captured << " frames";
    }
    if (c.mic && c.mic->blockFrames > 0) {
      EXPECT_GT(s.micFrames, 0) << "the microphone's newest audio is sent";
    }
  }
}

// A microphone that is still starting when its stream begins (the call's start, a resume, a reopen after a
// settings change) holds no slot: packets leave one per turn from the first turn on, silent until its first
// block, and that block's oldest audio, queued before the sending, goes rather than delay the call. After the
// first block the microphone delivers 20 ms frames.
TEST(SendPacer, AStartingMicrophoneHoldsNoSlot) {
  struct Case {
    const char* what;
    Clock::duration firstBlock;  // after the stream begins
    int firstFrames;             // in the first block
    bool reopened;               // a second stream replaces one that was delivering
  } cases[] = {
      {"a first block of 200 ms after 200 ms", 200ms, 10, false},
      {"a first frame after a second", 1s, 1, false},
      {"a resumed stream whose first block of 300 ms comes after 300 ms", 300ms, 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TimePoint t0{};
    SendPacer pacer;
    audio::MicQueue before, queue;
    TimePoint begins = t0;
    if (c.reopened) {
      // Two seconds of a steady microphone, then the new stream.
      for (TimePoint now = t0 + 7ms; now < t0 + 2s; now += kFrame) {
        before.offer(audio::Frame(kSamplesPerFrame, 1));
        ASSERT_TRUE(pacer.step(now, &before, [&](const audio::Frame*) { return std::optional(now); }));
      }
      begins = t0 + 2s;
    }
    std::vector<TimePoint> sentAt;
    int delivered = 0;
    for (TimePoint now = begins + 7ms; now < begins + 3s; now += kFrame) {
      // The first block at firstBlock, then each frame once it is captured.
      while (begins + c.firstBlock + kFrame * std::max(delivered - c.firstFrames + 1, 0) <= now) {
        for (int k = delivered == 0 ? c.firstFrames : 1; k > 0; --k, ++delivered) {
          queue.offer(audio::Frame(kSamplesPerFrame, 1));
        }
      }
      ASSERT_TRUE(pacer.step(now, &queue, [&](const audio::Frame*) {
        sentAt.push_back(now);
        return std::optional(now);
      }));
    }
    ASSERT_FALSE(sentAt.empty());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(sentAt.front() - begins).count(), 7)
        << "the first turn sends";
    int atOnce = 1, mostAtOnce = 1;
    Clock::duration worstGap{};
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
      worstGap = std::max(worstGap, sentAt[i] - sentAt[i - 1]);
      atOnce = sentAt[i] == sentAt[i - 1] ? atOnce + 1 : 1;
      mostAtOnce = std::max(mostAtOnce, atOnce);
    }
    EXPECT_LE(worstGap, kFrame) << std::chrono::duration_cast<std::chrono::milliseconds>(worstGap).count() << " ms";
    EXPECT_EQ(mostAtOnce, 1) << "packets sent in the same turn";
  }
}
