#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <sys/resource.h>

#include "audio/queued_recorder.hpp"
#include "audio/wav_reader.hpp"
#include "audio/wav_recorder.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "temp_dir.hpp"

namespace tesk::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

using Samples = std::vector<std::int16_t>;

std::uint32_t u32At(const Bytes& b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
std::uint16_t u16At(const Bytes& b, std::size_t off) { return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8); }

struct Frame {
  std::int16_t left, right;
  bool operator==(const Frame&) const = default;
};

// The sample frames of a recording, checking on the way that the header describes the file.
std::vector<Frame> readRecording(const std::string& path) {
  Bytes b = testing::readBytes(path);
  EXPECT_GE(b.size(), kWavHeaderSize);
  if (b.size() < kWavHeaderSize) return {};
  std::uint32_t data = u32At(b, 40);
  EXPECT_EQ(u32At(b, 4), data + 36);
  EXPECT_EQ(b.size(), kWavHeaderSize + data) << "header and file length disagree";
  EXPECT_EQ(data % 4, 0u);
  std::vector<Frame> frames;
  for (std::size_t off = kWavHeaderSize; off + 4 <= kWavHeaderSize + data && off + 4 <= b.size(); off += 4) {
    frames.push_back({static_cast<std::int16_t>(u16At(b, off)), static_cast<std::int16_t>(u16At(b, off + 2))});
  }
  return frames;
}

Samples ramp(std::int16_t first, std::size_t n, std::int16_t step = 1) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(first + static_cast<int>(i) * step);
  return s;
}

class WavRecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<WavRecorder> open(int rate) {
    auto rec = NewWavRecorder(file, rate);
    EXPECT_TRUE(rec.ok()) << rec.error().text();
    return rec.ok() ? *rec : nullptr;
  }

  // Feeds rec from two threads at once, the local side counting up and the remote side down, closes it, and
  // checks that every local sample met the remote sample of the same index however the threads interleaved.
  static constexpr int kPairedFrames = 100, kPairedFrame = 160;
  template <class Recorder>
  void feedFromTwoThreadsAndCheckThePairs(Recorder& rec) {
    std::thread capture([&] {
      for (int i = 0; i < kPairedFrames; ++i) {
        rec.Add(ramp(static_cast<std::int16_t>(i * kPairedFrame), kPairedFrame), {});
      }
    });
    std::thread receive([&] {
      for (int i = 0; i < kPairedFrames; ++i) {
        rec.Add({}, ramp(static_cast<std::int16_t>(-i * kPairedFrame), kPairedFrame, -1));
      }
    });
    capture.join();
    receive.join();
    ASSERT_EQ(rec.Close(), Error());  // what still waits is written first
    auto frames = readRecording(file);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kPairedFrames * kPairedFrame));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i], (Frame{static_cast<std::int16_t>(i), static_cast<std::int16_t>(-static_cast<int>(i))}))
          << i;
    }
  }

  TempDir dir;
  std::string file = dir.file("rec.wav");
};

TEST_F(WavRecorderTest, HeaderDescribesStereo16BitAtTheCallRate) {
  for (int rate : {8000, 16000, 48000}) {
    auto rec = open(rate);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Close(), Error());
    Bytes b = testing::readBytes(file);
    ASSERT_EQ(b.size(), kWavHeaderSize) << rate;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32At(b, 4), 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32At(b, 16), 16u);
    EXPECT_EQ(u16At(b, 20), 1);  // PCM
    EXPECT_EQ(u16At(b, 22), 2);  // channels
    EXPECT_EQ(u32At(b, 24), static_cast<std::uint32_t>(rate));
    EXPECT_EQ(u32At(b, 28), static_cast<std::uint32_t>(rate * 4));
    EXPECT_EQ(u16At(b, 32), 4);
    EXPECT_EQ(u16At(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32At(b, 40), 0u);
  }
}

TEST_F(WavRecorderTest, PairsLocalLeftWithRemoteRight) {
  struct Step {
    Samples local, remote;
    std::size_t framesAfter;  // frames in the file once this call returns
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Frame> want;  // the first frames of the file
  };
  const Case cases[] = {
      {"frame then block", {{ramp(1, 160), {}, 0}, {{}, ramp(-1, 160, -1), 160}}, {{1, -1}, {2, -2}, {3, -3}}},
      {"block then frame", {{{}, ramp(-1, 160, -1), 0}, {ramp(1, 160), {}, 160}}, {{1, -1}, {2, -2}}},
      // 100 local samples wait; remote blocks pair with them in order, no silence between.
      {"pending local meets remote blocks",
       {{ramp(1, 100), {}, 0}, {{}, ramp(1001, 60), 60}, {{}, ramp(1061, 60), 100}, {ramp(101, 20), {}, 120}},
       {{1, 1001}, {2, 1002}}},
      {"both sides at once", {{ramp(5, 3), ramp(50, 2), 2}, {{}, {60}, 3}}, {{5, 50}, {6, 51}, {7, 60}}},
      {"empty calls change nothing", {{{}, {}, 0}, {{7}, {}, 0}, {{}, {}, 0}, {{}, {8}, 1}}, {{7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = open(8000);
    ASSERT_TRUE(rec);
    for (const Step& s : c.steps) {
      rec->Add(s.local, s.remote);
      EXPECT_EQ(readRecording(file).size(), s.framesAfter);  // header follows every write
    }
    ASSERT_EQ(rec->Close(), Error());
    auto frames = readRecording(file);
    ASSERT_GE(frames.size(), c.want.size());
    EXPECT_EQ(std::vector<Frame>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(c.want.size())), c.want);
  }
}

TEST_F(WavRecorderTest, OneSilentSideIsPaddedAfterHalfASecond) {
  struct Case {
    bool localTalks;
    int rate;
  };
  for (Case c : {Case{true, 8000}, Case{false, 8000}, Case{true, 16000}}) {
    SCOPED_TRACE(::testing::Message() << "local talks " << c.localTalks << " at " << c.rate);
    auto rec = open(c.rate);
    ASSERT_TRUE(rec);
    const std::size_t frame = static_cast<std::size_t>(c.rate / 50), limit = static_cast<std::size_t>(c.rate / 2);
    std::size_t sent = 0;
    // Up to exactly half a second pending, nothing is written.
    while (sent + frame <= limit) {
      Samples s = ramp(static_cast<std::int16_t>(sent % 1000 + 1), frame);
      c.localTalks ? rec->Add(s, {}) : rec->Add({}, s);
      sent += frame;
      ASSERT_EQ(readRecording(file).size(), 0u) << sent;
    }
    // One more frame puts it over: everything pending goes out against silence.
    Samples s = ramp(7, frame);
    c.localTalks ? rec->Add(s, {}) : rec->Add({}, s);
    auto frames = readRecording(file);
    ASSERT_EQ(frames.size(), sent + frame);
    for (const Frame& f : frames) ASSERT_EQ(c.localTalks ? f.right : f.left, 0);
    EXPECT_NE(c.localTalks ? frames.back().left : frames.back().right, 0);
    ASSERT_EQ(rec->Close(), Error());
  }
}

TEST_F(WavRecorderTest, CloseDropsUnpairedSamplesAndEndsTheRecording) {
  auto rec = open(8000);
  ASSERT_TRUE(rec);
  rec->Add(ramp(1, 160), {});
  rec->Add({}, ramp(1, 100));
  ASSERT_EQ(rec->Close(), Error());
  EXPECT_EQ(readRecording(file).size(), 100u);
  rec->Add({}, ramp(1, 160));  // a late call from the stream
  rec->Add(ramp(1, 5000), {});
  EXPECT_EQ(rec->Close(), Error());
  EXPECT_EQ(readRecording(file).size(), 100u);
}

TEST_F(WavRecorderTest, RecordingReadsBackWithSoxAndOurReader) {
  auto rec = open(8000);
  ASSERT_TRUE(rec);
  // One second: a loud local ramp on the left, a quiet constant remote on the right.
  for (int i = 0; i < 50; ++i) {
    rec->Add(ramp(static_cast<std::int16_t>(i * 160), 160, 1), {});
    rec->Add({}, Samples(160, -800));
  }
  // A copy taken before Close stands for a program that died mid-call.
  std::string crashed = dir.file("crashed.wav");
  testing::writeBytes(crashed, testing::readBytes(file));
  ASSERT_EQ(rec->Close(), Error());

  for (const std::string& path : {file, crashed}) {
    SCOPED_TRACE(path);
    auto mono = decodeWAV(testing::readBytes(path));
    ASSERT_TRUE(mono.ok()) << mono.error().text();
    EXPECT_EQ(mono->rate, 8000);
    ASSERT_EQ(mono->samples.size(), 8000u);
    EXPECT_FLOAT_EQ(mono->samples[3], (3 - 800) / 2.0f / 32768.0f);
    // sox agrees on the layout, and its left channel is the microphone.
    std::string left = path + ".left.wav", right = path + ".right.wav";
    ASSERT_TRUE(testing::run("soxi '" + path + "' | grep -q 'Channels *: 2'"));
    ASSERT_TRUE(testing::run("soxi -s '" + path + "' | grep -qx 8000"));
    ASSERT_TRUE(testing::run("sox '" + path + "' '" + left + "' remix 1"));
    ASSERT_TRUE(testing::run("sox '" + path + "' '" + right + "' remix 2"));
    auto l = decodeWAV(testing::readBytes(left));
    auto r = decodeWAV(testing::readBytes(right));
    ASSERT_TRUE(l.ok() && r.ok());
    ASSERT_EQ(l->samples.size(), 8000u);
    EXPECT_FLOAT_EQ(l->samples[7999], 7999 / 32768.0f);
    EXPECT_FLOAT_EQ(r->samples[4000], -800 / 32768.0f);
  }
}

TEST_F(WavRecorderTest, BothThreadsFeedingAtOnceKeepEveryPairInOrder) {
  // At 48000 Hz a side is padded only past 24000 pending samples; each thread sends less,
  // so every local sample must meet the remote sample of the same index.
  auto rec = open(48000);
  ASSERT_TRUE(rec);
  feedFromTwoThreadsAndCheckThePairs(*rec);
}

// Runs fn with the file size limited to `bytes` (a write past it fails instead of raising SIGXFSZ).
template <class Fn>
void withFileSizeLimit(rlim_t bytes, Fn fn) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  fn();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
}

TEST_F(WavRecorderTest, TheFirstFailedWriteIsToldOnceAndEndsTheWriting) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(WavRecorder&, const std::string&)> breakIt;  // feeds 100 frames, then breaks
    const char* errorMentions;
    std::size_t framesKept;  // -1: the file is not a regular one
  };
  const Case cases[] = {
      {"disk full", "/dev/full", [](WavRecorder& r, const std::string&) { r.Add(Samples(100, 1), Samples(100, 1)); },
       "No space left", SIZE_MAX},
      {"file removed with its folder", dir.file("gone/rec.wav"),
       [this](WavRecorder& r, const std::string&) {
         r.Add(Samples(100, 1), Samples(100, 1));
         std::filesystem::remove_all(dir.file("gone"));
       },
       "No such file", SIZE_MAX},
      {"write stops half-way", file,
       [](WavRecorder& r, const std::string&) {
         r.Add(Samples(100, 1), Samples(100, 1));  // 400 bytes of data
         // Room for half the next group: it must not count, nor stay in the file.
         withFileSizeLimit(kWavHeaderSize + 400 + 202, [&] { r.Add(Samples(100, 2), Samples(100, 2)); });
       },
       "File too large", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    auto made = NewWavRecorder(c.path, 8000);
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto rec = *made;
    std::vector<std::string> told;
    rec->setOnWriteFailure([&](const Error& e) { told.push_back(e.text()); });
    c.breakIt(*rec, c.path);
    rec->Add(Samples(10, 3), Samples(10, 3));
    rec->Add(Samples(10, 3), Samples(10, 3));
    ASSERT_EQ(told.size(), 1u) << "told once, at the first failed write";
    EXPECT_NE(told[0].find(c.errorMentions), std::string::npos) << told[0];
    EXPECT_EQ(rec->writeFailure().text(), told[0]);
    (void)rec->Close();
    if (c.framesKept == SIZE_MAX) continue;
    auto frames = readRecording(c.path);
    ASSERT_EQ(frames.size(), c.framesKept) << "nothing is written after the failure";
    EXPECT_EQ(frames.back(), (Frame{1, 1}));
  }

  auto fine = open(8000);
  fine->setOnWriteFailure([](const Error& e) { ADD_FAILURE() << e.text(); });
  fine->Add(Samples(100, 1), Samples(100, 1));
  EXPECT_FALSE(fine->writeFailure());
}

TEST_F(WavRecorderTest, OpenFailsOrTruncates) {
  auto missing = NewWavRecorder(dir.file("no/such/folder/rec.wav"), 8000);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().contains("No such file or directory")) << missing.error().text();

  testing::writeBytes(file, Bytes(5000, 0xAB));
  auto rec = open(8000);
  ASSERT_TRUE(rec);
  EXPECT_EQ(testing::readBytes(file).size(), kWavHeaderSize);
  ASSERT_EQ(rec->Close(), Error());
}


// A disk that stops while armed: the write that finds it armed waits until the test opens it again.
class StallingDisk {
 public:
  BeforeWrite hook() {
    return [this] {
      std::unique_lock lk(mu_);
      if (!armed_) return;
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !armed_; });
    };
  }
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  // Waits until a write is held (the writer thread reached the file), at most 10 s.
  bool awaitStalledWrite() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return stalled_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    armed_ = false;
    stalled_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int stalled_ = 0;
};

// Log records written while it lives.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    log::setSink([this](const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
    });
  }
  ~LogLines() { log::setSink({}); }
  int matching(const std::string& part) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

class QueuedRecorderTest : public WavRecorderTest {
 protected:
  std::shared_ptr<QueuedRecorder> start(std::chrono::milliseconds backlog = QueuedRecorder::kBacklog,
                                        int rate = 8000) {
    auto file = NewWavRecorder(this->file, rate, disk.hook());
    EXPECT_TRUE(file.ok()) << file.error().text();
    if (!file.ok()) return nullptr;
    auto rec = QueuedRecorder::start(*file, backlog, clock);
    EXPECT_TRUE(rec.ok()) << rec.error().text();
    return rec.ok() ? *rec : nullptr;
  }

  // Waits until the file holds `frames` sample frames, at most 10 s.
  bool awaitFrames(std::size_t frames) {
    const std::size_t bytes = kWavHeaderSize + frames * 4;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      if (testing::readBytes(file).size() >= bytes) return true;
    }
    return false;
  }

  StallingDisk disk;
  // Stands still unless a case moves it: blocks fed faster than the audio they hold are paired in order.
  ManualClock clock;
};

TEST_F(QueuedRecorderTest, TheFeedingThreadsHandOverAndTheWriterPairsEverythingInOrder) {
  // As for the recorder itself: below the padding limit of 48000 Hz, every local sample must meet the remote
  // sample of the same index however the threads interleave.
  auto rec = start(QueuedRecorder::kBacklog, 48000);
  ASSERT_TRUE(rec);
  feedFromTwoThreadsAndCheckThePairs(*rec);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rec->dropped(), 0u);
  rec->Add(ramp(1, 160), ramp(1, 160));  // a late block from the stream
  EXPECT_EQ(rec->Close(), Error());
  EXPECT_EQ(readRecording(file).size(), static_cast<std::size_t>(kPairedFrames * kPairedFrame));
}

// The disk stops while the call goes on: the feeding threads never wait for it, the queue keeps what it can
// hold and drops the rest, and the file gets silence in place of what was dropped, both channels in step.
TEST_F(QueuedRecorderTest, AStoppedDiskDropsAudioFromTheFileNeverWaitsAndKeepsTheChannelsInStep) {
  LogLines log;
  constexpr std::size_t kFrame = 160;
  auto rec = start(std::chrono::milliseconds(100));  // five 20 ms blocks of each side
  ASSERT_TRUE(rec);
  // Block k holds the same samples on both sides: k * 160 + 1, + 2, ...
  auto block = [](int k) { return ramp(static_cast<std::int16_t>(k * kFrame + 1), kFrame); };

  disk.arm();
  rec->Add(block(0), block(0));
  ASSERT_TRUE(disk.awaitStalledWrite()) << "the writer reaches the file";
  // 20 blocks while the write is held: this thread comes back each time although the disk never does.
  for (int k = 1; k <= 20; ++k) {
    rec->Add(block(k), {});
    rec->Add({}, block(k));
  }
  EXPECT_EQ(rec->dropped(), 2u * 15 * kFrame) << "blocks 6 to 20 of each side";
  disk.release();
  ASSERT_TRUE(awaitFrames(6 * kFrame)) << "the writer catches up with what the queue held";
  rec->Add(block(21), block(21));
  ASSERT_EQ(rec->Close(), Error());

  auto frames = readRecording(file);
  ASSERT_EQ(frames.size(), 22 * kFrame) << "blocks 0 to 5, the silence of 6 to 20, then 21";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t k = i / kFrame;
    const bool dropped = k >= 6 && k <= 20;
    const auto expected = static_cast<std::int16_t>(dropped ? 0 : k * kFrame + i % kFrame + 1);
    ASSERT_EQ(frames[i], (Frame{expected, expected})) << "frame " << i << " of block " << k;
  }
  EXPECT_EQ(log.matching("áudio descartado da gravação"), 1) << "the drops are told";
}

// A disk that keeps stopping: the drops are logged at most once in ten seconds while the recording runs, and
// what was held back is told when it ends.
TEST_F(QueuedRecorderTest, DropsAreLoggedAtMostOnceInTenSecondsAndTheRestAtTheEnd) {
  LogLines log;
  auto rec = start(std::chrono::milliseconds(20));
  ASSERT_TRUE(rec);
  for (std::size_t round = 1; round <= 3; ++round) {
    disk.arm();
    rec->Add(ramp(1, 160), ramp(1, 160));
    ASSERT_TRUE(disk.awaitStalledWrite());
    for (int k = 0; k < 5; ++k) rec->Add(ramp(1, 160), ramp(1, 160));  // one waits, four are dropped
    disk.release();
    ASSERT_TRUE(awaitFrames(round * 2 * 160)) << round;
  }
  // Four blocks a round, or five when the armed disk first stalls the writer's last write of the round before
  // (the block it then leaves queued counts among the drops): how often the drops are told is the point here.
  EXPECT_GE(rec->dropped(), 3u * 4 * 2 * 160);
  EXPECT_LE(rec->dropped(), 3u * 5 * 2 * 160);
  EXPECT_EQ(log.matching("áudio descartado da gravação"), 1) << "the first burst at once";
  ASSERT_EQ(rec->Close(), Error());
  EXPECT_EQ(log.matching("áudio descartado da gravação"), 2) << "the others at the end";
}

// A call's audio in 20 ms steps on the recorder's clock, with pauses in either side's feed: a hold (both stop,
// and the recorder is told of the hold), a microphone or far end that comes back late after it, both sides
// stopping with no hold (stalled devices), and devices reopened on one side while the other runs on. At one step
// both sides make a marker sound; in the file the two markers lie within 60 ms of each other, the held time is
// left out, and the other pauses are kept as silence, alike on both channels.
TEST_F(QueuedRecorderTest, BothChannelsKeepOneTimelineThroughPausesOfEitherSide) {
  constexpr int kStep = 160;  // 20 ms at 8000 Hz
  constexpr std::int16_t kMarker = 20000, kSpeech = 100;
  struct Case {
    const char* name;
    std::function<bool(int)> local, remote;  // whether that side delivers the block of step k
    int marker;                              // the step whose block holds the marker on both sides
    int heldFrom = 0, heldTo = 0;            // the steps the call is held between
    long longestSilence = 0;                 // in the file, on either channel, in steps
  };
  auto between = [](int from, int to) { return [=](int k) { return k >= from && k < to; }; };
  auto outside = [](int from, int to) { return [=](int k) { return k < from || k >= to; }; };
  const Case cases[] = {
      {"a 4 s hold", outside(50, 250), outside(50, 250), 300, 50, 250, 0},
      {"a hold whose microphone comes back 1.2 s after the far end",
       [](int k) { return k < 50 || k >= 310; }, outside(50, 250), 330, 50, 250, 60},
      {"the far end back 1 s after a hold", outside(50, 250), [](int k) { return k < 50 || k >= 300; }, 330, 50,
       250, 50},
      {"both sides stop for 4 s with no hold (stalled devices)", outside(50, 250), outside(50, 250), 300, 0, 0, 200},
      {"the microphone reopened for 1 s while the far end runs on", outside(100, 150), between(0, 400), 200, 0, 0,
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = start(std::chrono::seconds(10));  // the whole call fits in the queue
    ASSERT_TRUE(rec);
    for (int k = 0; k < 400; ++k) {
      clock.advance(std::chrono::milliseconds(20));
      if (c.heldFrom != c.heldTo && (k == c.heldFrom || k == c.heldTo)) rec->setHeld(k == c.heldFrom);
      const Samples block(kStep, k == c.marker ? kMarker : kSpeech);
      if (c.local(k)) rec->Add(block, {});
      if (c.remote(k)) rec->Add({}, block);
    }
    ASSERT_EQ(rec->Close(), Error());
    auto frames = readRecording(file);
    auto first = [&](auto channel) -> std::ptrdiff_t {
      auto at = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.*channel == kMarker; });
      return at == frames.end() ? -1 : at - frames.begin();
    };
    auto silence = [&](auto channel) {
      long longest = 0, run = 0;
      for (const Frame& f : frames) longest = std::max(longest, run = f.*channel == 0 ? run + 1 : 0);
      return longest;
    };
    const std::ptrdiff_t left = first(&Frame::left), right = first(&Frame::right);
    ASSERT_GE(left, 0);
    ASSERT_GE(right, 0);
    EXPECT_LE(std::abs(left - right), 480) << "markers at " << left << " and " << right << " (60 ms is 480)";
    EXPECT_NEAR(static_cast<double>(left), (c.marker - (c.heldTo - c.heldFrom)) * kStep, 480)
        << "the held time left out, the other pauses kept as silence";
    EXPECT_NEAR(static_cast<double>(std::max(silence(&Frame::left), silence(&Frame::right))),
                c.longestSilence * kStep, 480);
  }
}

// A 20 s call whose last part brings no audio from one side or both: the file still ends at the clock's time of
// the stop, each channel's audio where it was made and silence after it; a call held at its end ends where the
// hold began.
TEST_F(QueuedRecorderTest, TheFileEndsAtTheStopWhateverCameLast) {
  constexpr int kStep = 160, kSteps = 1000;  // 20 ms at 8000 Hz; 20 s
  constexpr std::int16_t kSpeech = 100;
  const struct Case {
    const char* name;
    int localSteps, remoteSteps;  // how many of the call's steps each side delivers
    int heldFrom = kSteps;        // the step the call is put on hold at
  } cases[] = {
      {"the last 10 s on hold", 500, 500, 500},
      {"the last 10 s on hold, the far end silent 1 s before it", 500, 450, 500},
      {"both sides silent for the last 3 s", 850, 850},
      {"the far end stopped sending 5 s before the end", kSteps, 750},
      {"the microphone stalled for the last 2 s", 900, kSteps},
      {"no audio at all", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = start(std::chrono::seconds(30));
    ASSERT_TRUE(rec);
    for (int k = 0; k < kSteps; ++k) {
      clock.advance(std::chrono::milliseconds(20));
      if (k == c.heldFrom) rec->setHeld(true);
      const Samples block(kStep, kSpeech);
      if (k < c.localSteps) rec->Add(block, {});
      if (k < c.remoteSteps) rec->Add({}, block);
    }
    ASSERT_EQ(rec->Close(), Error());
    auto frames = readRecording(file);
    EXPECT_NEAR(static_cast<double>(frames.size()), c.heldFrom * kStep, 480) << "the call up to its hold, within 60 ms";
    auto audioEnd = [&](auto channel) {
      auto last = std::find_if(frames.rbegin(), frames.rend(), [&](const Frame& f) { return f.*channel == kSpeech; });
      return static_cast<double>(frames.rend() - last);
    };
    EXPECT_NEAR(audioEnd(&Frame::left), c.localSteps * kStep, 480) << "the microphone's audio where it was made";
    EXPECT_NEAR(audioEnd(&Frame::right), c.remoteSteps * kStep, 480) << "the far end's audio where it was made";
  }
}

// Ten minutes of a call on the recorder's clock, each side a device on a clock of its own that hands over its
// 20 ms frames one at a time or in blocks, the microphone perhaps with seconds of old audio queued when it opens.
// At three moments both sides make a click: on both channels each lies within 150 ms of its moment, and the file
// is as long as the call. A microphone that hands over its audio faster than it could be made (catching up on
// old audio all along) cannot place a click; its file is still as long as the call.
TEST_F(QueuedRecorderTest, BothChannelsFollowTheClockWhateverEitherSidesDeviceDoes) {
  using std::chrono::milliseconds;
  constexpr int kFrame = 160, kRate = 8000;
  constexpr auto kCall = std::chrono::minutes(10);
  constexpr std::int16_t kClick = 20000, kSpeech = 100, kOld = 7;
  const milliseconds kClicks[] = {milliseconds(30'010), milliseconds(300'010), milliseconds(590'010)};
  struct Device {
    double pace = 1.0;         // its clock against the call's: 1.001 is 1000 ppm fast
    int blockFrames = 1;       // frames per hand-over
    int backlogFrames = 0;     // old frames handed over as it opens
  };
  struct Case {
    const char* what;
    Device mic, far;
    bool clicksInTime = true;
  } cases[] = {
      {"a microphone 1000 ppm fast", {1.001}, {}},
      {"a microphone 1000 ppm slow", {0.999}, {}},
      {"a microphone with 4 s of old audio at its start", {1.0, 1, 200}, {}},
      {"a microphone in 200 ms blocks", {1.0, 10}, {}},
      {"a microphone 1000 ppm fast in 200 ms blocks", {1.001, 10}, {}},
      {"a far end 1000 ppm fast", {}, {1.001}},
      {"a far end 1000 ppm slow", {}, {0.999}},
      {"a microphone that hands over 2.5 times real time", {2.5}, {}, false},
  };
  struct HandOver {
    Clock::time_point at;
    bool local;
    Samples samples;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Clock::time_point t0 = clock.now();
    std::vector<HandOver> feed;
    for (bool local : {true, false}) {
      const Device& d = local ? c.mic : c.far;
      auto made = [&](int i) {  // when frame i's last sample is made
        return t0 + std::chrono::duration_cast<Clock::duration>((i + 1) * milliseconds(20) / d.pace);
      };
      for (int i = 0; i < d.backlogFrames; ++i) feed.push_back({t0 + milliseconds(1), local, Samples(kFrame, kOld)});
      // The stream hands a block to the recorder frame by frame.
      for (int first = 0; made(first + d.blockFrames - 1) < t0 + kCall; first += d.blockFrames) {
        for (int i = first; i < first + d.blockFrames; ++i) {
          const Clock::time_point from = made(i - 1), to = made(i);
          const bool click = std::any_of(std::begin(kClicks), std::end(kClicks),
                                         [&](milliseconds m) { return t0 + m >= from && t0 + m < to; });
          feed.push_back({made(first + d.blockFrames - 1), local, Samples(kFrame, click ? kClick : kSpeech)});
        }
      }
    }
    std::stable_sort(feed.begin(), feed.end(), [](const HandOver& a, const HandOver& b) { return a.at < b.at; });
    auto rec = start(std::chrono::minutes(11));  // the whole call fits in the queue
    ASSERT_TRUE(rec);
    for (const HandOver& h : feed) {
      clock.advance(h.at - clock.now());
      if (h.local) {
        rec->Add(h.samples, {});
      } else {
        rec->Add({}, h.samples);
      }
    }
    clock.advance(t0 + kCall - clock.now());
    ASSERT_EQ(rec->Close(), Error());
    auto frames = readRecording(file);
    const auto callSamples = static_cast<std::int64_t>(kCall / milliseconds(1) * kRate / 1000);
    constexpr std::int64_t k150ms = kRate * 150 / 1000;
    EXPECT_NEAR(static_cast<double>(frames.size()), static_cast<double>(callSamples), k150ms)
        << "the file is as long as the call";
    for (auto channel : {&Frame::left, &Frame::right}) {
      if (channel == &Frame::left && !c.clicksInTime) continue;
      std::vector<std::int64_t> clicks;  // where each run of clicks starts
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].*channel == kClick && (i == 0 || frames[i - 1].*channel != kClick)) {
          clicks.push_back(static_cast<std::int64_t>(i));
        }
      }
      ASSERT_EQ(clicks.size(), std::size(kClicks)) << (channel == &Frame::left ? "left" : "right");
      for (std::size_t k = 0; k < clicks.size(); ++k) {
        const std::int64_t moment = kClicks[k].count() * kRate / 1000;
        EXPECT_NEAR(static_cast<double>(clicks[k]), static_cast<double>(moment), k150ms)
            << (channel == &Frame::left ? "left" : "right") << " click " << k << " lies "
            << (clicks[k] - moment) * 1000 / kRate << " ms from its moment";
      }
    }
  }
}

// A stop never waits for the disk: finish returns at once while the writer is held, and once the disk answers
// the rest goes to the file and the callback hears how it went.
TEST_F(QueuedRecorderTest, FinishReturnsAtOnceAndTheWriterClosesTheFileLater) {
  auto rec = start();
  ASSERT_TRUE(rec);
  disk.arm();
  rec->Add(ramp(1, 160), ramp(1, 160));
  ASSERT_TRUE(disk.awaitStalledWrite());
  rec->Add(ramp(161, 160), ramp(161, 160));
  std::promise<Error> closed;
  rec->finish([&](const Error& err) { closed.set_value(err); });
  rec.reset();  // the writer keeps it
  auto told = closed.get_future();
  EXPECT_EQ(told.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the disk still holds it";
  disk.release();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(told.get(), Error());
  EXPECT_EQ(readRecording(file).size(), 320u) << "the queued block was written before the close";
}

TEST_F(QueuedRecorderTest, TheFirstFailedWriteIsToldOnceOnTheWriterAndEndsTheQueue) {
  auto file = NewWavRecorder("/dev/full", 8000);
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto made = QueuedRecorder::start(*file);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto rec = *made;
  std::promise<std::thread::id> toldOn;
  std::atomic<int> told{0};
  rec->setOnWriteFailure([&](const Error&) {
    if (told++ == 0) toldOn.set_value(std::this_thread::get_id());
  });
  rec->Add(Samples(100, 1), Samples(100, 1));
  auto on = toldOn.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id()) << "told on the writer thread";
  rec->Add(Samples(10, 3), Samples(10, 3));
  EXPECT_EQ(rec->Close(), Error());
  EXPECT_EQ(told, 1);
  EXPECT_NE(rec->writeFailure().text().find("No space left"), std::string::npos) << rec->writeFailure().text();
}

}  // namespace
}  // namespace tesk::audio
