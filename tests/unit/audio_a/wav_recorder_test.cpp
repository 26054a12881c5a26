#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/resource.h>

#include "audio/wav_reader.hpp"
#include "audio/wav_recorder.hpp"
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
  constexpr int kFrames = 100, kFrame = 160;
  std::thread capture([&] {
    for (int i = 0; i < kFrames; ++i) rec->Add(ramp(static_cast<std::int16_t>(i * kFrame), kFrame), {});
  });
  std::thread receive([&] {
    for (int i = 0; i < kFrames; ++i) rec->Add({}, ramp(static_cast<std::int16_t>(-i * kFrame), kFrame, -1));
  });
  capture.join();
  receive.join();
  ASSERT_EQ(rec->Close(), Error());
  auto frames = readRecording(file);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames * kFrame));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i], (Frame{static_cast<std::int16_t>(i), static_cast<std::int16_t>(-static_cast<int>(i))})) << i;
  }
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

}  // namespace
}  // namespace tesk::audio
