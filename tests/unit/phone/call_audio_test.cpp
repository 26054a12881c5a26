// A connected call over real RTP on loopback: a far end made of the media layer's own RTP media, the phone's
// side fed by the null audio backend's microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "far_end.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::connectedCall;
using tesk::phone::testing::FarEnd;
using tesk::phone::testing::openMedia;

TEST(CallAudio, MicReachesTheFarEndMuteSendsSilenceAndTheRecordingHoldsBothSides) {
  CallRig rig;
  config::Audio a = config::Defaults().Audio;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  rig.engine.Configure(a);
  rig.feedMicrophoneTone();

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Info().Codec, "PCMA");
  EXPECT_FALSE(c->Info().Secure);
  std::string dir = ::testing::TempDir() + "/rec-" + std::to_string(::getpid());
  ASSERT_FALSE(c->startRecording(dir + "/calls"));  // the missing folders are made

  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });

  EXPECT_GT(far.listen(600ms), 3000) << "the microphone's tone reaches the far end";
  c->setMuted(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(far.listen(400ms), 50) << "muted: silence";
  c->setMuted(false);
  EXPECT_GT(far.listen(600ms), 3000);
  ASSERT_TRUE(rig.events.awaitEvent("stats"));

  dialog.cancel();
  runner.join();
  auto events = rig.events.all();
  std::vector<std::string> tail;
  for (size_t i = events.size() - 2; i < events.size(); ++i) tail.push_back(events[i].first);
  EXPECT_EQ(tail, (std::vector<std::string>{"info", "ended"}));
  std::string saved = events[events.size() - 2].second.get<std::string>();
  ASSERT_EQ(saved.rfind("Gravação salva: ", 0), 0u) << saved;
  std::string path = saved.substr(std::string("Gravação salva: ").size());
  EXPECT_NE(path.find("_efetuada_1002.wav"), std::string::npos);
  EXPECT_EQ(events.back().second["recording"], false);

  for (const auto& [name, payload] : events) {
    if (name != "stats") continue;
    EXPECT_GT(payload["tx"].get<int>(), 0);
    EXPECT_GT(payload["rx"].get<int>(), 0);
    EXPECT_EQ(payload["codec"], "PCMA");
  }

  auto peaks = tesk::phone::testing::readPeaks(path);
  EXPECT_EQ(peaks.channels, 2);
  EXPECT_GT(peaks.frames, 2000u);
  EXPECT_GT(peaks.left, 3000) << "our microphone on the left";
  EXPECT_GT(peaks.right, 3000) << "the far end on the right";
}

TEST(CallAudio, ARecordingWhoseFolderIsRemovedEndsWithAnErrorAndNoSavedNotice) {
  CallRig rig;
  rig.feedMicrophoneTone();
  auto ours = openMedia();
  auto theirs = openMedia();
  ASSERT_TRUE(ours && theirs);
  auto offer = ours->createOffer(media::Direction::SendRecv);
  auto answer = theirs->answerOffer(*offer);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(ours->acceptAnswer(*answer));
  auto c = rig.call("out", "calling", "1003");
  ASSERT_FALSE(c->setDialogMedia(ours));
  const std::string dir = ::testing::TempDir() + "/rec-gone-" + std::to_string(::getpid());
  ASSERT_FALSE(c->startRecording(dir));

  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  EXPECT_GT(far.listen(600ms), 3000) << "the call's audio flows, so the recorder is being fed";
  std::filesystem::remove_all(dir);

  auto told = rig.events.awaitWhere("error", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(told) << "the failure reaches the front end";
  EXPECT_EQ(told->get<std::string>().rfind("A gravação foi interrompida: ", 0), 0u) << *told;
  EXPECT_FALSE(c->recording());
  // The call screen hears that the recording stopped: the last call event after the error says so.
  auto lastCallAfterError = [&]() -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> last;
    bool afterError = false;
    for (const auto& [name, payload] : rig.events.all()) {
      afterError = afterError || name == "error";
      if (afterError && name == "call") last = payload;
    }
    return last;
  };
  for (int i = 0; i < 100 && !lastCallAfterError(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(lastCallAfterError());
  EXPECT_EQ((*lastCallAfterError())["recording"], false);

  dialog.cancel();
  runner.join();
  int errors = 0;
  for (const auto& [name, payload] : rig.events.all()) {
    if (name == "error") ++errors;
    if (name == "info") ADD_FAILURE() << "no saved notice for a recording without its end: " << payload;
  }
  EXPECT_EQ(errors, 1);
}

// The audio devices carry a call's media while they run. Devices that stall (here: their clock never moves)
// leave it to the call's own thread, which still takes in the far end's packets and keeps our stream going.
TEST(CallAudio, StalledDevicesLeaveTheMediaToTheCallsThread) {
  ManualClock stalled;
  CallRig rig(&systemClock(), &stalled);
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  auto stats = rig.events.awaitWhere("stats", [](const nlohmann::json&) { return true; });
  int heard;
  {
    std::lock_guard lk(far.mu);
    heard = far.heard;
  }
  dialog.cancel();
  runner.join();
  ASSERT_TRUE(stats);
  EXPECT_GT((*stats)["rx"].get<int>(), 50) << stats->dump();  // 2 s of the far end's 20 ms packets
  EXPECT_GE(heard, 5) << "a silent frame every 200 ms while no microphone frame comes";
}
