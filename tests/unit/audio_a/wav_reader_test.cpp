/*
 * Table-driven tests of decodeWAV. One table holds files it must refuse, each checked against the
 * exact error text. The other holds files it must decode, each checked against the mono samples
 * and the rate. Every case carries a name, which is printed when that case fails.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio/wav_reader.hpp"
#include "wav_bytes.hpp"

namespace tesk::audio {
namespace {

using namespace testing;

// These texts are compared exactly against the error text that decodeWAV returns.
const std::string kUnsupported = "formato não suportado (use WAV, MP3 ou OGG)";
const std::string kNoData = "WAV sem dados";
const std::string kNoFmt = "WAV sem cabeçalho fmt";

// A valid fmt chunk for PCM, mono, 8000 Hz, 16 bits, with a 16-byte body.
Bytes fmt16mono() { return chunk("fmt ", fmtBody(1, 1, 8000, 16)); }

struct RefusedCase {
  const char* name;
  Bytes file;
  std::string error;
};

TEST(DecodeWav, RefusesBrokenFiles) {
  Bytes riffOnly = riff({});
  Bytes truncatedFmt = riff(chunk("fmt ", fmtBody(1, 1, 8000, 16)));
  // 12 bytes of RIFF header, 8 of chunk header and 10 of the 16 fmt bytes; the size fields still
  // describe the full chunk.
  truncatedFmt.resize(12 + 8 + 10);  // ends inside the fmt fields
  Bytes notWave = riff({});
  // Offset 8 holds the form id that follows "RIFF" and its size.
  std::memcpy(notWave.data() + 8, "AVI ", 4);
  Bytes rifx = riff(cat({fmt16mono(), chunk("data", pcm16({1}))}));
  // Byte 3 is the last letter of "RIFF", so the id becomes "RIFX".
  rifx[3] = 'X';

  // The expected errors follow a pattern. Header faults give kUnsupported. Never reaching a data
  // chunk gives kNoData, even when fmt was cut short. Reaching data without a usable fmt,
  // including one with zero channels, gives kNoFmt.
  const RefusedCase cases[] = {
      {"empty", {}, kUnsupported},
      {"shorter than the RIFF header", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, kUnsupported},
      {"big-endian RIFX", rifx, kUnsupported},
      {"not WAVE", notWave, kUnsupported},
      {"no chunks", riffOnly, kNoData},
      {"fmt without data", riff(fmt16mono()), kNoData},
      {"file ends inside the fmt fields", truncatedFmt, kNoData},
      {"file ends inside a chunk header", cat({riff(fmt16mono()), Bytes{'d', 'a', 't'}}), kNoData},
      {"chunk size beyond the file", riff(cat({fmt16mono(), chunk("LIST", Bytes(8, 0), 0xFFFFFFFF)})), kNoData},
      {"data before fmt", riff(cat({chunk("data", pcm16({1, 2})), fmt16mono()})), kNoFmt},
      {"no fmt at all", riff(chunk("data", pcm16({1, 2}))), kNoFmt},
      {"zero channels", riff(cat({chunk("fmt ", fmtBody(1, 0, 8000, 16)), chunk("data", pcm16({1}))})), kNoFmt},
      {"4-bit", riff(cat({chunk("fmt ", fmtBody(2, 1, 8000, 4)), chunk("data", Bytes{1, 2})})),
       "WAV de 4 bits não suportado"},
      {"0-bit", riff(cat({chunk("fmt ", fmtBody(1, 1, 8000, 0)), chunk("data", Bytes{1, 2})})),
       "WAV de 0 bits não suportado"},
      {"12-bit", riff(cat({chunk("fmt ", fmtBody(1, 1, 8000, 12)), chunk("data", Bytes{1, 2})})),
       "WAV de 12 bits não suportado"},
      {"40-bit", riff(cat({chunk("fmt ", fmtBody(1, 1, 8000, 40)), chunk("data", Bytes(10, 0))})),
       "WAV de 40 bits não suportado"},
  };
  // ASSERT_FALSE ends the whole test at the first file that is wrongly accepted, so the cases
  // after it go unchecked.
  for (const RefusedCase& c : cases) {
    auto got = decodeWAV(c.file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

struct DecodedCase {
  const char* name;
  Bytes file;
  std::vector<float> samples;
  std::int64_t rate;
};

TEST(DecodeWav, DecodesEverySampleWidth) {
  // The 5-byte body gets a pad byte, so this chunk takes 14 bytes, and the reader must skip the
  // pad to find the next id.
  Bytes pad = chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'x'});  // odd size, then its pad byte
  // The chunk declares 1000 bytes but holds only 4; the expected result keeps the two samples that
  // are present.
  Bytes truncatedData = riff(cat({fmt16mono(), chunk("data", pcm16({100, 200}), 1000)}));
  // Stereo with three samples: the frame (4, 8) averages to 6 and the lone 16 is dropped.
  Bytes partialFrame = riff(cat({chunk("fmt ", fmtBody(1, 2, 8000, 16)), chunk("data", pcm16({4, 8, 16}))}));
  // The expected values follow from the inputs. 8-bit data is unsigned around 128, so 0 gives -128
  // / 128 = -1 and 255 gives 127 / 128 = 0.9921875. Stereo takes the mean of each frame, so
  // (-32768 + 0) / 2 / 32768 = -0.5, and the extensible float case gives (0.5 + 0.25) / 2 = 0.375.
  const DecodedCase cases[] = {
      {"8-bit unsigned", riff(cat({chunk("fmt ", fmtBody(1, 1, 11025, 8)), chunk("data", Bytes{128, 0, 255})})),
       {0.0f, -1.0f, 0.9921875f}, 11025},
      {"16-bit stereo mean",
       riff(cat({chunk("fmt ", fmtBody(1, 2, 44100, 16)), chunk("data", pcm16({16384, -16384, 32767, 32767, -32768, 0}))})),
       {0.0f, 32767 / 32768.0f, -0.5f}, 44100},
      {"24-bit sign from the third byte",
       riff(cat({chunk("fmt ", fmtBody(1, 1, 48000, 24)), chunk("data", pcm24({0x800000, 0x7FFFFF, 0x000001, 0xFFFFFF}))})),
       {-1.0f, 8388607 / 8388608.0f, 1 / 8388608.0f, -1 / 8388608.0f}, 48000},
      {"32-bit integer",
       riff(cat({chunk("fmt ", fmtBody(1, 1, 8000, 32)), chunk("data", pcm32({0x80000000, 0x40000000}))})),
       {-1.0f, 0.5f}, 8000},
      {"32-bit float is not scaled",
       riff(cat({chunk("fmt ", fmtBody(3, 1, 8000, 32)), chunk("data", float32({0.75f, 1.5f, -2.0f}))})),
       {0.75f, 1.5f, -2.0f}, 8000},
      {"extensible float", riff(cat({chunk("fmt ", extensibleBody(3, 2, 96000, 32)), chunk("data", float32({0.5f, 0.25f}))})),
       {0.375f}, 96000},
      {"extensible integer", riff(cat({chunk("fmt ", extensibleBody(1, 1, 8000, 32)), chunk("data", pcm32({0x40000000}))})),
       {0.5f}, 8000},
      {"extensible 24-bit", riff(cat({chunk("fmt ", extensibleBody(1, 1, 8000, 24)), chunk("data", pcm24({0x400000}))})),
       {0.5f}, 8000},
      // Too short to carry a sub-format: the tag stays extensible, so 32 bits are integers.
      {"short extensible chunk",
       riff(cat({chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 32)), chunk("data", pcm32({0x40000000}))})),
       {0.5f}, 8000},
      {"float tag with 16 bits reads integers",
       riff(cat({chunk("fmt ", fmtBody(3, 1, 8000, 16)), chunk("data", pcm16({16384}))})), {0.5f}, 8000},
      {"compressed tag reads integers",
       riff(cat({chunk("fmt ", fmtBody(0x55, 1, 8000, 16)), chunk("data", pcm16({-16384}))})), {-0.5f}, 8000},
      {"chunks before the data are skipped", riff(cat({pad, fmt16mono(), pad, chunk("data", pcm16({8192}))})),
       {0.25f}, 8000},
      {"later fmt replaces the earlier",
       riff(cat({chunk("fmt ", fmtBody(1, 2, 22050, 8)), fmt16mono(), chunk("data", pcm16({-8192}))})), {-0.25f}, 8000},
      {"nothing after the data chunk is read",
       riff(cat({fmt16mono(), chunk("data", pcm16({8192})), chunk("fmt ", fmtBody(1, 2, 1, 8))})), {0.25f}, 8000},
      {"data longer than the file", truncatedData, {100 / 32768.0f, 200 / 32768.0f}, 8000},
      {"trailing partial frame ignored", partialFrame, {6 / 32768.0f}, 8000},
      {"unsupported width without a whole frame",
       riff(cat({chunk("fmt ", fmtBody(1, 2, 8000, 12)), chunk("data", Bytes{1})})), {}, 8000},
      {"empty data", riff(cat({fmt16mono(), chunk("data", {})})), {}, 8000},
      {"rate 0 is passed on", riff(cat({chunk("fmt ", fmtBody(1, 1, 0, 16)), chunk("data", pcm16({0}))})), {0.0f}, 0},
  };
  // EXPECT_EQ compares the float vectors exactly, so every expected value is exactly
  // representable.
  for (const DecodedCase& c : cases) {
    auto got = decodeWAV(c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->samples, c.samples) << c.name;
    EXPECT_EQ(got->rate, c.rate) << c.name;
  }
}

}  // namespace
}  // namespace tesk::audio
