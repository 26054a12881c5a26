// A recorded call's file as the phone writes it: the microphone's tone on the left, the far end's on the right,
// through a hold and to the call's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "call_rig.hpp"
#include "far_end.hpp"
#include "raw_far_call.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::FarEnd;
using tesk::phone::testing::RawFarCall;
using tesk::phone::testing::connectedCall;
namespace peers = tesk::sip::testing;

namespace {

constexpr int kWindow = 160;  // 20 ms at 8000 Hz
constexpr int kLoud = 1000;   // both tones peak far above it in every window

// Per 20 ms window of a recording's channel (0 left, 1 right): whether it holds a tone.
std::vector<bool> loudWindows(const std::string& path, int channel) {
  std::ifstream wav(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  std::vector<bool> loud;
  for (size_t at = 44; at + 4 * kWindow <= bytes.size(); at += 4 * kWindow) {
    int peak = 0;
    for (size_t i = at + 2 * channel; i < at + 4 * kWindow; i += 4) {
      auto s = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
      peak = std::max(peak, std::abs(int{s}));
    }
    loud.push_back(peak > kLoud);
  }
  return loud;
}

struct Quiet {
  long inside = 0;  // the longest quiet stretch between the first and the last tone, in ms
  long tail = 0;    // after the last tone, in ms
  long tone = 0;    // windows with a tone, in ms
};
Quiet quietOf(const std::vector<bool>& loud) {
  Quiet q;
  auto first = std::find(loud.begin(), loud.end(), true);
  auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  for (long run = 0; first < last; ++first) {
    run = *first ? 0 : run + 20;
    q.inside = std::max(q.inside, run);
  }
  q.tail = 20 * (loud.end() - last);
  q.tone = 20 * std::count(loud.begin(), loud.end(), true);
  return q;
}

// The path in the "saved" notice of the recording, once it comes within the limit.
std::string savedPath(CallRig& rig, std::chrono::milliseconds limit = 10s) {
  auto notice = rig.events.awaitWhere(
      "info",
      [](const nlohmann::json& p) { return p.is_string() && p.get<std::string>().rfind("Gravação salva: ", 0) == 0; },
      limit);
  return notice ? notice->get<std::string>().substr(std::string("Gravação salva: ").size()) : "";
}

}  // namespace

// A call held in the middle or at its end: the file leaves the held time out. Both tones go on after the resume
// with no more quiet in between than the devices' reopening takes; a call ended while held ends where the hold
// began.
TEST(CallRecording, TheHeldTimeIsLeftOut) {
  const struct Case {
    const char* name;
    bool resumed;
  } cases[] = {{"held in the middle", true}, {"held at the end", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CallRig rig;
    rig.feedPlainMicrophoneTone();
    std::shared_ptr<sip::RtpMedia> theirs;
    auto c = connectedCall(rig, theirs);
    ASSERT_TRUE(c);
    const std::string dir = ::testing::TempDir() + "/held-rec-" + std::to_string(::getpid());
    ASSERT_FALSE(c->startRecording(dir));
    FarEnd far(theirs);
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });

    ASSERT_TRUE(far.hears(3000)) << "the call's audio flows";
    std::this_thread::sleep_for(1s);  // the talk before the hold
    ASSERT_FALSE(c->hold(true));
    std::this_thread::sleep_for(2s);  // the hold
    if (k.resumed) {
      ASSERT_FALSE(c->hold(false));
      ASSERT_TRUE(far.hears(3000)) << "the call's audio flows again";
      std::this_thread::sleep_for(1s);
    }
    dialog.cancel();
    runner.join();
    const std::string path = savedPath(rig);
    ASSERT_FALSE(path.empty()) << "the recording is saved";
    for (int channel : {0, 1}) {
      const Quiet q = quietOf(loudWindows(path, channel));
      std::printf("%-20s %s: tone %ld ms, longest quiet inside %ld ms, after the last tone %ld ms\n", k.name,
                  channel ? "far end   " : "microphone", q.tone, q.inside, q.tail);
      EXPECT_GT(q.tone, k.resumed ? 1000 : 500) << "channel " << channel;
      EXPECT_LT(q.inside, 1000) << "channel " << channel << ": no 2 s of hold in the middle";
      EXPECT_LT(q.tail, 1000) << "channel " << channel << ": no 2 s of hold at the end";
    }
    std::filesystem::remove_all(dir);
  }
}

// Our hang-up whose BYE the far end does not answer for a while: the recording is saved at the hang-up, and its
// file ends there, not once the BYE has its answer.
TEST(CallRecording, TheFileEndsAtTheHangUpNotAtTheByesAnswer) {
  RawFarCall raw;
  ASSERT_TRUE(raw.connect());
  auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;
  rig.feedPlainMicrophoneTone();
  const std::string dir = ::testing::TempDir() + "/bye-rec-" + std::to_string(::getpid());
  ASSERT_FALSE(c->startRecording(dir));
  std::thread running([&, dialog = answered.dialog] { c->run(dialog->context()); });
  ASSERT_TRUE(rig.events.awaitEvent("stats")) << "the call runs";  // 2 s of it

  auto hangup = std::async(std::launch::async, [&] { c->Hangup(); });
  auto bye = far.expect("BYE");
  ASSERT_TRUE(bye);
  // The far end keeps the BYE unanswered until the recording is saved, or for 3 s at most.
  const std::string path = savedPath(rig, 3s);
  far.send(peers::rawAnswer(*bye, 200, "OK", far));
  ASSERT_EQ(hangup.wait_for(10s), std::future_status::ready);
  running.join();
  ASSERT_FALSE(path.empty()) << "the recording is saved while the BYE waits for its answer";
  const Quiet q = quietOf(loudWindows(path, 0));
  std::printf("microphone: tone %ld ms, after the last tone %ld ms\n", q.tone, q.tail);
  EXPECT_GT(q.tone, 1000);
  EXPECT_LT(q.tail, 1000) << "no wait for the BYE's answer at the end";
  std::filesystem::remove_all(dir);
  rig.phone.reset();
}
