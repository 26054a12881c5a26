#include <gtest/gtest.h>

#include <memory>
#include <random>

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
