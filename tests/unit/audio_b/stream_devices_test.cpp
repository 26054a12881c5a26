// A call stream's devices as the user chose them: a chosen device that is not there gives way to the system
// default device, and one that goes away while open is reported by name.
#include <gtest/gtest.h>

#include "audio/stream.hpp"
#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using testing::Rig;

constexpr const char* kHeadset = "Fone USB — Saída";
constexpr const char* kHeadsetMic = "Fone USB — Microfone";

std::string idOfName(const std::string& name) { return deviceIdText(identifierFromName(name)); }

StreamOptions onTheHeadset() {
  StreamOptions o;
  o.OutputDevice = idOfName(kHeadset);
  o.InputDevice = idOfName(kHeadsetMic);
  return o;
}

void plugTheHeadset(NullBackend& b) {
  b.plug(DeviceKind::Playback, kHeadset);
  b.plug(DeviceKind::Capture, kHeadsetMic);
}

// The id text each running device was opened with, in the order they were opened (the stream's playback
// device first).
std::vector<std::string> openedIds(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& d : rig.running()) out.push_back(testing::idOf(d));
  return out;
}

TEST(StreamDevices, ChosenDevicesThatAreNotThereGiveWayToTheSystemDefault) {
  struct Case {
    const char* what;
    bool outputGone, inputGone;
    std::vector<std::string> ids, standIns;
  } cases[] = {
      {"both there", false, false, {idOfName(kHeadset), idOfName(kHeadsetMic)}, {}},
      {"output gone", true, false, {"default", idOfName(kHeadsetMic)}, {kHeadset}},
      {"input gone", false, true, {idOfName(kHeadset), "default"}, {kHeadsetMic}},
      {"both gone", true, true, {"default", "default"}, {kHeadset, kHeadsetMic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    plugTheHeadset(*rig.null);
    if (c.outputGone) rig.null->unplug(DeviceKind::Playback, kHeadset);
    if (c.inputGone) rig.null->unplug(DeviceKind::Capture, kHeadsetMic);
    auto s = rig.engine->OpenStream(onTheHeadset());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(openedIds(rig), c.ids);
    EXPECT_EQ((*s)->standIns(), c.standIns);
    EXPECT_TRUE((*s)->takeLostDevices().empty());
    (*s)->Close();
  }
}

TEST(StreamDevices, ADeviceThatGoesAwayWhileOpenIsReportedByName) {
  Rig rig;
  plugTheHeadset(*rig.null);
  auto opened = rig.engine->OpenStream(onTheHeadset());
  ASSERT_TRUE(opened) << opened.error().text();
  auto s = *opened;
  s->WriteRemote(std::vector<std::int16_t>(4000, 9000));
  rig.advance(std::chrono::milliseconds(100));
  auto serial = rig.running().front().serial;
  auto heard = rig.played.of(serial).samples.size();
  EXPECT_GT(heard, 0u);

  rig.null->unplug(DeviceKind::Playback, kHeadset);
  EXPECT_EQ(s->takeLostDevices(), std::vector<std::string>{kHeadset});
  EXPECT_TRUE(s->takeLostDevices().empty()) << "each loss once";
  rig.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.played.of(serial).samples.size(), heard) << "a lost device plays into nothing";
  EXPECT_EQ(rig.running().size(), 2u) << "the stream goes on until its user opens another";

  rig.null->unplug(DeviceKind::Capture, kHeadsetMic);
  rig.null->unplug(DeviceKind::Capture, kHeadsetMic);  // once is enough
  EXPECT_EQ(s->takeLostDevices(), std::vector<std::string>{kHeadsetMic});
  EXPECT_TRUE(s->takeLostDevices().empty());
  s->Close();

  // Plugged in again, the headset opens as chosen.
  plugTheHeadset(*rig.null);
  auto again = rig.engine->OpenStream(onTheHeadset());
  ASSERT_TRUE(again);
  EXPECT_EQ(openedIds(rig), (std::vector<std::string>{idOfName(kHeadset), idOfName(kHeadsetMic)}));
  EXPECT_TRUE((*again)->standIns().empty());
  (*again)->Close();
}

}  // namespace
}  // namespace tesk::audio
