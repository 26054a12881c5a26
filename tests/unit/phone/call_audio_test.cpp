// A connected call over real RTP on loopback: a far end made of the media layer's own RTP media, the phone's
// side fed by the null audio backend's microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "audio/device_id.hpp"
#include "call_rig.hpp"
#include "media/pcm.hpp"
#include "phone/device_loss.hpp"
#include "sip/dialog_media.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;

namespace {

std::shared_ptr<sip::RtpMedia> openMedia() {
  media::MediaOptions o;
  o.localAddress = "127.0.0.1";
  auto m = sip::RtpMedia::open(o);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : nullptr;
}

int16_t peak(std::span<const int16_t> s) {
  int16_t p = 0;
  for (int16_t v : s) p = std::max<int16_t>(p, static_cast<int16_t>(std::abs(v)));
  return p;
}

// The far end: sends a tone of its own every 20 ms and keeps the loudest sample it heard per window.
struct FarEnd {
  std::shared_ptr<sip::RtpMedia> media;
  std::unique_ptr<media::PcmDecoder> in;
  std::unique_ptr<media::PcmEncoder> out;
  Context stop = Context::background().withCancel();
  std::mutex mu;
  int16_t loudest = 0;
  int heard = 0;  // packets
  std::jthread sender, receiver;

  explicit FarEnd(std::shared_ptr<sip::RtpMedia> m) : media(std::move(m)) {
    auto decoder = media::PcmDecoder::create(*media->audioReader(nullptr));
    auto encoder = media::PcmEncoder::create(*media->audioWriter(nullptr, nullptr));
    in = std::move(*decoder);
    out = std::move(*encoder);
    // Paced by its own clock, as a real sender is: a late wake-up on a busy machine sends what fell due.
    sender = std::jthread([this] {
      std::vector<uint8_t> frame(320);
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0; !stop.waitFor(20ms - (std::chrono::steady_clock::now() - start) % 20ms);) {
        for (const int due = int((std::chrono::steady_clock::now() - start) / 20ms); n < due; ++n) {
          for (int i = 0; i < 160; ++i) {
            auto v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (n * 160 + i) / 8000.0));
            frame[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff);
            frame[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
          }
          if (out->write(frame)) return;
        }
      }
    });
    receiver = std::jthread([this] {
      std::vector<uint8_t> buf(4096);
      while (!stop.done()) {
        auto n = in->read(stop, buf);
        if (!n) return;
        std::span<const int16_t> s(reinterpret_cast<const int16_t*>(buf.data()), *n / 2);
        std::lock_guard lk(mu);
        loudest = std::max(loudest, peak(s));
        ++heard;
      }
    });
  }
  // The loudest sample heard during the next `window`.
  int16_t listen(std::chrono::milliseconds window) {
    {
      std::lock_guard lk(mu);
      loudest = 0;
    }
    std::this_thread::sleep_for(window);
    std::lock_guard lk(mu);
    return loudest;
  }
  ~FarEnd() {
    stop.cancel();
    media->close();
  }
};

// Connects the rig's call "1002" with a far end over loopback RTP.
std::shared_ptr<Call> connectedCall(CallRig& rig, std::shared_ptr<sip::RtpMedia>& theirs) {
  auto ours = openMedia();
  theirs = openMedia();
  if (!ours || !theirs) return nullptr;
  auto offer = ours->createOffer(media::Direction::SendRecv);
  auto answer = theirs->answerOffer(*offer);
  EXPECT_TRUE(answer) << answer.error().text();
  if (!answer || ours->acceptAnswer(*answer)) return nullptr;
  auto c = rig.call("out", "calling", "1002");
  EXPECT_FALSE(c->setDialogMedia(ours));
  return c;
}

}  // namespace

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

// A headset unplugged mid-call: the call's audio goes on through the system default device and the user hears
// which device went; a device chosen afterwards in the settings takes over, and the call never ends.
TEST(CallAudio, AnUnpluggedHeadsetGivesWayToTheSystemDefaultWithoutEndingTheCall) {
  const std::string headset = "Fone USB", headsetMic = "Fone USB Microfone", speakers = "Caixas HDMI";
  auto idOf = [](const std::string& name) { return audio::deviceIdText(audio::identifierFromName(name)); };
  struct Case {
    const char* what;
    bool output, input;  // which of the headset's devices go
  } cases[] = {{"output", true, false}, {"input", false, true}, {"both", true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The loudest sample each output device played since the last look, by device id text; they outlive the
    // rig's devices.
    std::mutex mu;
    std::map<std::string, int> loudest;
    CallRig rig;
    rig.backend->plug(audio::DeviceKind::Playback, headset);
    rig.backend->plug(audio::DeviceKind::Capture, headsetMic);
    config::Audio a = config::Defaults().Audio;
    a.EchoSuppression = false;
    a.NoiseGate = false;
    a.OutputDevice = idOf(headset);
    a.InputDevice = idOf(headsetMic);
    rig.engine.Configure(a);
    rig.feedMicrophoneTone();
    rig.backend->setPlaybackTap([&](const audio::NullDeviceInfo& info, std::span<const std::byte> buf) {
      const auto* x = reinterpret_cast<const int16_t*>(buf.data());
      int p = 0;
      for (size_t i = 0; i < buf.size() / 2; ++i) p = std::max(p, std::abs(int{x[i]}));
      std::lock_guard lk(mu);
      auto& l = loudest[info.id ? audio::deviceIdText(*info.id) : "default"];
      l = std::max(l, p);
    });
    // Waits until the device has played the far end's tone (anew, from the call).
    auto plays = [&](const std::string& id) {
      {
        std::lock_guard lk(mu);
        loudest.erase(id);
      }
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        {
          std::lock_guard lk(mu);
          if (loudest[id] > 3000) return true;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    auto farEndHears = [](FarEnd& far) {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (far.listen(200ms) > 3000) return true;
      }
      return false;
    };

    std::shared_ptr<sip::RtpMedia> theirs;
    auto c = connectedCall(rig, theirs);
    ASSERT_TRUE(c);
    FarEnd far(theirs);
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    struct Join {
      Context& dialog;
      std::thread& runner;
      ~Join() {
        dialog.cancel();
        runner.join();
      }
    } join{dialog, runner};

    ASSERT_TRUE(plays(idOf(headset)));
    ASSERT_TRUE(farEndHears(far));
    if (k.output) rig.backend->unplug(audio::DeviceKind::Playback, headset);
    if (k.input) rig.backend->unplug(audio::DeviceKind::Capture, headsetMic);

    std::vector<std::string> gone;
    if (k.output) gone.push_back(headset);
    if (k.input) gone.push_back(headsetMic);
    for (const auto& name : gone) {
      std::string told = kStandInPrefix + name + kStandInSuffix;
      EXPECT_TRUE(rig.events.awaitWhere("error", [&](const nlohmann::json& t) { return t == told; })) << told;
    }
    EXPECT_TRUE(plays(k.output ? "default" : idOf(headset))) << "the far end is heard";
    EXPECT_TRUE(farEndHears(far)) << "the microphone reaches the far end";

    // The user picks the speakers in the settings: the call's audio moves there.
    rig.backend->plug(audio::DeviceKind::Playback, speakers);
    a.OutputDevice = idOf(speakers);
    rig.engine.Configure(a);
    rig.phone->ApplyAudio();
    EXPECT_TRUE(plays(idOf(speakers)));
    EXPECT_TRUE(farEndHears(far));

    EXPECT_EQ(c->State(), "active");
    for (const auto& [name, payload] : rig.events.all()) {
      EXPECT_NE(name, "ended");
      if (name == "error") {
        bool known = false;
        for (const auto& g : gone) known = known || payload == kStandInPrefix + g + kStandInSuffix;
        EXPECT_TRUE(known) << payload;
      }
    }
  }
}
