#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "audio/decode.hpp"
#include "signal.hpp"
#include "temp_dir.hpp"
#include "wav_bytes.hpp"

namespace tesk::audio {
namespace {

using testing::rms;
using testing::TempDir;
using testing::toneAmplitude;

constexpr int kRate = 48000;

// Sound files made once for the whole suite with sox and espeak-ng.
class DecodeFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<TempDir>(); }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string path(const std::string& name) { return dir_->file(name); }

  // sox without dither, so the samples are what the synth made.
  static std::string make(const std::string& name, const std::string& format, const std::string& synth) {
    std::string out = path(name);
    EXPECT_TRUE(testing::run("sox -D -n " + format + " '" + out + "' synth " + synth)) << name;
    return out;
  }

  static inline std::unique_ptr<TempDir> dir_;
};

struct Tone {
  double freq, amplitude;
};

struct FileCase {
  const char* name;    // file name, its extension chooses the decoder
  const char* format;  // sox output options
  const char* synth;   // sox synth arguments (1 second)
  std::size_t minSamples, maxSamples;
  std::vector<Tone> tones;
};

TEST_F(DecodeFile, DecodesEachFormatToMonoAt48k) {
  // Two-channel sounds carry a different tone on each side, so each tone is at half level
  // once the frames are averaged.
  const FileCase cases[] = {
      {"u8.wav", "-r 8000 -c 1 -b 8 -e unsigned", "1 sine 440 vol 0.5", 48000, 48000, {{440, 0.5}}},
      {"s16-stereo.wav", "-r 44100 -c 2 -b 16", "1 sine 1000 sine 2000 vol 0.5", 48000, 48000,
       {{1000, 0.25}, {2000, 0.25}}},
      {"s24-extensible.wav", "-r 22050 -c 1 -b 24", "1 sine 1000 vol 0.5", 48000, 48000, {{1000, 0.5}}},
      {"s24-plain.wav", "-t wavpcm -r 22050 -c 1 -b 24", "1 sine 1000 vol 0.5", 48000, 48000, {{1000, 0.5}}},
      {"s32.wav", "-r 96000 -c 1 -b 32 -e signed", "1 sine 3000 vol 0.5", 48000, 48000, {{3000, 0.5}}},
      {"float.wav", "-r 48000 -c 1 -b 32 -e floating-point", "1 sine 697 vol 0.5", 48000, 48000, {{697, 0.5}}},
      {"float-4ch.wav", "-r 16000 -c 4 -b 32 -e floating-point", "1 sine 1209 vol 0.5", 48000, 48000,
       {{1209, 0.5}}},
      {"odd-rate.wav", "-r 7999 -c 1 -b 16", "1 sine 1000 vol 0.5", 48000, 48000, {{1000, 0.5}}},
      {"no-extension", "-t wav -r 8000 -c 1 -b 16", "1 sine 852 vol 0.5", 48000, 48000, {{852, 0.5}}},
      {"other.snd.bin", "-t wav -r 8000 -c 1 -b 16", "1 sine 852 vol 0.5", 48000, 48000, {{852, 0.5}}},
      // Compressed streams carry encoder delay and padding around the second.
      {"stereo.mp3", "-r 44100 -c 2", "1 sine 1000 sine 2000 vol 0.5", 48000, 51000,
       {{1000, 0.25}, {2000, 0.25}}},
      {"mono-22050.mp3", "-r 22050 -c 1", "1 sine 1000 vol 0.5", 48000, 52000, {{1000, 0.5}}},
      {"mono-11025.MP3", "-t mp3 -r 11025 -c 1", "1 sine 800 vol 0.5", 48000, 56000, {{800, 0.5}}},
      {"stereo.ogg", "-r 44100 -c 2", "1 sine 1000 sine 2000 vol 0.5", 48000, 48000,
       {{1000, 0.25}, {2000, 0.25}}},
      {"mono-11025.OGG", "-t ogg -r 11025 -c 1", "1 sine 800 vol 0.5", 48000, 48000, {{800, 0.5}}},
      {"mono.oga", "-t ogg -r 32000 -c 1", "1 sine 1336 vol 0.5", 48000, 48000, {{1336, 0.5}}},
  };
  for (const FileCase& c : cases) {
    std::string file = make(c.name, c.format, c.synth);
    auto got = audio::DecodeFile(file, kRate);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_GE(got->size(), c.minSamples) << c.name;
    EXPECT_LE(got->size(), c.maxSamples) << c.name;
    // The middle of the sound, clear of any encoder delay at either end.
    std::span<const float> middle = std::span<const float>(*got).subspan(9600, 28800);
    for (const Tone& t : c.tones) {
      EXPECT_NEAR(toneAmplitude(middle, t.freq, kRate), t.amplitude, t.amplitude * 0.12) << c.name << " " << t.freq;
    }
    EXPECT_LT(toneAmplitude(middle, 1500 * 1.037, kRate), 0.02) << c.name;  // no stray tone
  }
}

// A chained Ogg file (one stream after another, as streaming radio records) plays every link, each with its
// own channel count.
TEST_F(DecodeFile, PlaysEveryLinkOfAChainedOgg) {
  auto first = testing::readBytes(make("link-mono.ogg", "-r 44100 -c 1", "1 sine 1000 vol 0.5"));
  auto second = testing::readBytes(make("link-stereo.ogg", "-r 44100 -c 2", "1 sine 2000 sine 2000 vol 0.5"));
  first.insert(first.end(), second.begin(), second.end());
  testing::writeBytes(path("chained.ogg"), first);

  auto got = audio::DecodeFile(path("chained.ogg"), kRate);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_GE(got->size(), 2u * kRate);
  std::span<const float> all(*got);
  EXPECT_NEAR(toneAmplitude(all.subspan(9600, 28800), 1000, kRate), 0.5, 0.06);
  EXPECT_NEAR(toneAmplitude(all.subspan(kRate + 9600, 28800), 2000, kRate), 0.5, 0.06);
}

TEST_F(DecodeFile, KeepsTheFirstThirtySeconds) {
  struct Case {
    const char* name;
    const char* format;
    const char* synth;
  };
  const Case cases[] = {
      {"long.wav", "-r 44100 -c 2 -b 16", "60 sine 440 vol 0.5"},
      {"long.mp3", "-r 22050 -c 1", "35 sine 440 vol 0.5"},
      {"long.ogg", "-r 8000 -c 1", "35 sine 440 vol 0.5"},
  };
  for (const Case& c : cases) {
    auto got = audio::DecodeFile(make(c.name, c.format, c.synth), kRate);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->size(), 1440000u) << c.name;
    EXPECT_NEAR(toneAmplitude(std::span<const float>(*got).last(48000), 440, kRate), 0.5, 0.05) << c.name;
  }
}

TEST_F(DecodeFile, SpeechDecodesAlikeFromEveryFormat) {
  std::string wav = path("speech.wav");
  ASSERT_TRUE(testing::run("espeak-ng -w '" + wav + "' 'Bom dia, esta é uma chamada de teste.'"));
  ASSERT_TRUE(testing::run("sox '" + wav + "' '" + path("speech.ogg") + "'"));
  ASSERT_TRUE(testing::run("sox '" + wav + "' -r 44100 -c 2 '" + path("speech.mp3") + "'"));
  auto fromWav = audio::DecodeFile(wav, kRate);
  ASSERT_TRUE(fromWav.ok()) << fromWav.error().text();
  // espeak-ng speaks at 22050 Hz, mono 16-bit.
  std::size_t frames = (testing::readBytes(wav).size() - 44) / 2;
  EXPECT_EQ(fromWav->size(), frames * 48000 / 22050);
  double level = rms(*fromWav);
  EXPECT_GT(level, 0.01);
  for (const char* other : {"speech.ogg", "speech.mp3"}) {
    auto got = audio::DecodeFile(path(other), kRate);
    ASSERT_TRUE(got.ok()) << other << ": " << got.error().text();
    EXPECT_NEAR(static_cast<double>(got->size()), static_cast<double>(fromWav->size()), 4000) << other;
    EXPECT_NEAR(rms(*got), level, level * 0.15) << other;
  }
}

TEST_F(DecodeFile, TruncatedMp3PlaysWhatItHas) {
  std::string whole = make("whole.mp3", "-r 44100 -c 2", "2 sine 1000 vol 0.5");
  auto bytes = testing::readBytes(whole);
  bytes.resize(bytes.size() / 2 + 77);  // cut in the middle of a frame
  std::string cut = path("cut.mp3");
  testing::writeBytes(cut, bytes);
  auto full = audio::DecodeFile(whole, kRate);
  auto half = audio::DecodeFile(cut, kRate);
  ASSERT_TRUE(full.ok() && half.ok()) << half.error().text();
  EXPECT_GT(half->size(), full->size() * 4 / 10);
  EXPECT_LT(half->size(), full->size() * 6 / 10);
}

TEST_F(DecodeFile, RefusesWhatItCannotDecode) {
  std::mt19937 random(7);
  testing::Bytes noise(20000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  for (const char* name : {"noise.mp3", "noise.ogg", "noise.wav", "empty.mp3", "empty.ogg", "empty.wav"}) {
    testing::writeBytes(path(name), std::string(name).starts_with("noise") ? noise : testing::Bytes{});
  }
  std::string oggWhole = make("header.ogg", "-r 44100 -c 1", "1 sine 1000");
  auto ogg = testing::readBytes(oggWhole);
  ogg.resize(300);  // inside the Vorbis headers
  testing::writeBytes(path("header-cut.ogg"), ogg);
  make("tone.flac", "-r 8000 -c 1", "1 sine 1000");
  make("mp3-named.wav", "-t mp3 -r 44100 -c 1", "1 sine 1000");
  testing::writeBytes(path("no-frames.wav"),
                      testing::riff(testing::cat({testing::chunk("fmt ", testing::fmtBody(1, 1, 8000, 16)),
                                                  testing::chunk("data", {})})));
  std::filesystem::create_directories(path("folder.wav"));

  struct Case {
    const char* name;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"missing.wav", "open " + path("missing.wav") + ": No such file or directory"},
      {"folder.wav", "read " + path("folder.wav") + ": Is a directory"},
      {"noise.mp3", "mp3: "},
      {"empty.mp3", "mp3: "},
      {"noise.ogg", "ogg: "},
      {"empty.ogg", "ogg: "},
      {"header-cut.ogg", "ogg: "},
      {"noise.wav", "formato não suportado (use WAV, MP3 ou OGG)"},
      {"empty.wav", "formato não suportado (use WAV, MP3 ou OGG)"},
      {"tone.flac", "formato não suportado (use WAV, MP3 ou OGG)"},
      {"mp3-named.wav", "formato não suportado (use WAV, MP3 ou OGG)"},
      {"no-frames.wav", "arquivo sem áudio"},
  };
  for (const Case& c : cases) {
    auto got = audio::DecodeFile(path(c.name), kRate);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
  }
}

TEST_F(DecodeFile, WavWithoutRateGivesNothingWithoutError) {
  std::string file = path("rate0.wav");
  testing::writeBytes(file, testing::riff(testing::cat({testing::chunk("fmt ", testing::fmtBody(1, 1, 0, 16)),
                                                        testing::chunk("data", testing::pcm16({1, 2, 3}))})));
  auto got = audio::DecodeFile(file, kRate);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// A WAV whose data chunk claims `dataBytes` of 8-bit mono samples at `rate`, made sparse: the disk
// holds only the header and the samples read back as silence.
std::string makeHugeWav(const std::string& file, std::uint32_t rate, std::uint32_t dataBytes) {
  auto head = testing::riff(testing::cat(
      {testing::chunk("fmt ", testing::fmtBody(1, 1, rate, 8)), testing::chunk("data", {}, dataBytes)}));
  testing::writeBytes(file, head);
  EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(head.size() + dataBytes)), 0);
  return file;
}

// Bytes this process has read through read(2) and its kind so far.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Kilobytes of address space this process holds now.
long long addressSpaceKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs fn in a child process with the address space limited to `limitBytes` above what it holds now
// (0: no limit); the child exits 0 when fn returns true. A throw or abort fails the test.
void inLimitedChild(rlim_t limitBytes, const std::function<bool()>& fn) {
  EXPECT_EXIT(
      {
        if (limitBytes) {
          rlimit lim{};
          lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(addressSpaceKb()) * 1024 + limitBytes;
          if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
        }
        std::_Exit(fn() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DecodeFile, AHugeWavIsReadOnlyAsFarAsTheCutKeeps) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not work with sanitizers";
  const struct {
    const char* name;
    std::uint32_t rate;
    std::size_t wantSamples;  // at 48 kHz
    long long maxRead;        // bytes
  } cases[] = {
      // 500 MB is 17 hours at 8 kHz: only its first 30 s (240,000 bytes) are read.
      {"17 hours at 8 kHz", 8000, 1440000, 1 << 20},
      // A claimed rate of 4 GHz would make 30 s the whole file: what is read is bounded anyway.
      {"absurd rate", 4000000000u, static_cast<std::size_t>((kMaxWavRingtoneBytes * 48000) / 4000000000u),
       static_cast<long long>(kMaxWavRingtoneBytes) + (1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = makeHugeWav(path("huge.wav"), c.rate, 500u << 20);
    inLimitedChild(2ull << 30, [&] {
      const long long before = bytesRead();
      auto got = audio::DecodeFile(file, kRate);
      const long long read = bytesRead() - before;
      std::fprintf(stderr, "%s: read %lld bytes, %zu samples\n", c.name, read, got ? got->size() : 0);
      return got.ok() && got->size() == c.wantSamples && read < c.maxRead;
    });
  }
}

TEST_F(DecodeFile, RunningOutOfMemoryIsAnErrorNotACrash) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not work with sanitizers";
  // 32 MB of 8-bit samples become 128 MB of floats: more than the child may take.
  const std::string file = makeHugeWav(path("greedy.wav"), 4000000000u, 500u << 20);
  inLimitedChild(64ull << 20, [&] {
    auto got = audio::DecodeFile(file, kRate);
    if (!got) std::fprintf(stderr, "error: %s\n", got.error().text().c_str());
    return !got.ok() && got.error().text() == kErrTooLarge;
  });
}

TEST(FileExtension, LastElementOnly) {
  struct Case {
    const char* path;
    const char* ext;
  };
  const Case cases[] = {
      {"toques/a.MP3", ".mp3"}, {"a.tar.OgG", ".ogg"},  {"pasta.mp3/toque", ""}, {"C:\\x.y\\toque", ""},
      {"semext", ""},           {"/home/u/.toque", ".toque"}, {"pasta/", ""},   {"fim.", "."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fileExtension(c.path), c.ext) << c.path;
}

}  // namespace
}  // namespace tesk::audio
