/*
 * Checks the engine's Player on the null rig: each player opens its own 48 kHz float device and
 * plays its generator scaled by its volume, a finished generator leaves zeros until Stop closes
 * the device, and a refused device leaves nothing running.
 */
#include <gtest/gtest.h>

#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

// 1, 2, 3, ... up to `count` samples, then finished.
class Counter final : public Generator {
 public:
  // Writes start, start+1, ... for count samples, then zeros, and reports finished once none are
  // left.
  Counter(float start, std::size_t count) : next_(start), left_(count) {}
  bool Fill(std::span<float> buf) override {
    for (auto& v : buf) {
      if (left_ == 0) {
        v = 0;
        continue;
      }
      v = next_++;
      --left_;
    }
    return left_ == 0;
  }

 private:
  float next_;
  std::size_t left_;
};

TEST(AudioPlayer, SeveralPlayersAtOnceEachPlayTheirOwnSound) {
  Rig rig;
  struct Case {
    std::string device;
    float start;
    float volume;
  } cases[] = {{"default", 1, 1.0f}, {"0a0b", 1000, 0.5f}, {"00", -5000, 2.0f}};
  std::vector<std::shared_ptr<Player>> players;
  for (const auto& c : cases) {
    auto p = rig.engine->newPlayer(c.device, std::make_unique<Counter>(c.start, 100000), c.volume);
    ASSERT_TRUE(p) << p.error().text();
    players.push_back(*p);
  }
  // 60 ms is three 20 ms periods, 2880 samples per device.
  rig.advance(60ms);
  auto played = rig.played.all();
  ASSERT_EQ(played.size(), 3u);
  std::size_t i = 0;
  // played is ordered by serial; the test pairs ascending serials with the cases in the order they
  // were opened.
  for (const auto& [serial, p] : played) {
    const auto& c = cases[i++];
    EXPECT_EQ(testing::idOf(p.info), c.device);
    EXPECT_EQ(p.info.sampleRate, 48000);
    EXPECT_EQ(p.info.periodFrames, 960u);
    EXPECT_EQ(p.info.format, SampleFormat::F32);
    ASSERT_EQ(p.samples.size(), 3u * 960u) << c.device;
    for (std::size_t k = 0; k < p.samples.size(); ++k) {
      // Exact equality holds since every value is a whole number and the volumes 0.5 and 2 are
      // powers of two.
      ASSERT_EQ(p.samples[k], (c.start + float(k)) * c.volume) << c.device << " sample " << k;
    }
  }
  for (auto& p : players) p->Stop();
  EXPECT_TRUE(rig.running().empty());
}

TEST(AudioPlayer, FinishedSoundKeepsTheDeviceSilentUntilStopped) {
  Rig rig;
  auto p = rig.engine->newPlayer("default", std::make_unique<Counter>(1, 1000), 1.0f);
  ASSERT_TRUE(p);
  rig.advance(100ms);
  ASSERT_EQ(rig.running().size(), 1u);
  auto samples = rig.played.all().begin()->second.samples;
  // Five periods: the counter's 1000 samples end at index 999 with 1000, and zeros follow.
  ASSERT_EQ(samples.size(), 5u * 960u);
  EXPECT_EQ(samples[999], 1000.0f);
  EXPECT_TRUE(std::all_of(samples.begin() + 1000, samples.end(), [](float v) { return v == 0; }));
  (*p)->Stop();
  (*p)->Stop();
  EXPECT_TRUE(rig.running().empty());
}

TEST(AudioPlayer, DeviceThatDoesNotOpenLeavesNothingBehind) {
  Rig rig;
  rig.backend->refuse("dead");
  auto p = rig.engine->newPlayer("dead", std::make_unique<Counter>(1, 10), 1.0f);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("recusado"), std::string::npos);
  EXPECT_TRUE(rig.running().empty());
}

TEST(AudioPlayer, CallbackIgnoresShortBuffersAndGrowsForLongOnes) {
  Player p(std::make_unique<Counter>(1, 100000), 1.0f);
  std::vector<float> out(8192, -1.0f);
  auto bytes = std::as_writable_bytes(std::span(out));
  // Nine floats for ten frames is too short and a zero-frame call writes nothing, so out keeps its
  // -1 fill.
  p.onData(bytes.first(4 * 9), 10);  // a buffer one sample short
  p.onData(bytes, 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
  // 8192 frames fill the whole buffer with 1 through 8192.
  p.onData(bytes, 8192);  // more than the scratch list held at first
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[8191], 8192.0f);
}

}  // namespace
}  // namespace tesk::audio
