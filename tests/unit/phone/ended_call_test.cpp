// What comes to a call after its teardown (a resume, a settings change, a recording start, a late answer's
// media) leaves it ended: no device opened, no file left, nothing closed under the call's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <thread>

#include "audio/null_backend.hpp"
#include "call_rig.hpp"
#include "phone/media_io.hpp"
#include "sip/dialog_media.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::EventRecorder;

namespace {

// Devices of the null backend, with a hook that runs once as the next device opens: the moment a stream
// is being made for a call.
class HookedBackend final : public audio::Backend {
 public:
  std::shared_ptr<audio::NullBackend> devices = audio::NullBackend::Make();

  void beforeNextOpen(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }
  Result<std::vector<audio::DeviceInfo>> enumerate(audio::DeviceKind kind) override {
    return devices->enumerate(kind);
  }
  Result<std::unique_ptr<audio::BackendDevice>> open(const audio::DeviceConfig& config) override {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = std::exchange(hook_, nullptr);
    }
    if (fn) fn();
    return devices->open(config);
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

struct Rig {
  std::shared_ptr<HookedBackend> backend = std::make_shared<HookedBackend>();
  audio::Engine engine{backend};
  EventRecorder events;
  std::unique_ptr<Phone> phone;
  std::string dir = ::testing::TempDir() + "/ended-" + std::to_string(::getpid());
  std::mutex mu;
  std::function<void()> beforeNextWrite;  // runs once, as the next write to a recording's file starts

  Rig() {
    engine.Configure(config::Defaults().Audio);
    PhoneOptions o;
    o.watchNetwork = false;
    o.beforeRecordingWrite = [this] {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        fn = std::exchange(beforeNextWrite, nullptr);
      }
      if (fn) fn();
    };
    phone = Phone::New(&engine, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
    config::Settings s = config::Defaults();
    s.Account.Enabled = false;
    s.Calls.RecordingsDir = dir;
    phone->Configure(s);
    std::filesystem::remove_all(dir);
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  // A connected call in the table, with media that only knows its codec.
  std::shared_ptr<Call> call(const std::string& state) {
    auto c = Call::create(*phone, "in", "1234", "");
    c->setState(state);
    {
      std::lock_guard lk(c->mu);
      c->g.media = std::make_shared<MediaIO>();
      c->g.media->codec = media::pcmu();
      c->g.media->close = [] { return Error(); };
    }
    phone->addCall(c);
    return c;
  }

  int count(const std::string& event) {
    int n = 0;
    for (const auto& [name, payload] : events.all()) n += name == event;
    return n;
  }
  size_t files() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
};

}  // namespace

TEST(EndedCall, NothingReopensAudioOrStartsARecording) {
  struct Case {
    const char* name;
    const char* state;
    enum { Before, WhileDevicesOpen, WhileTheFileIsMade } ends;  // when the teardown runs
    std::function<void(Rig&, Call&)> act;
  } cases[] = {
      {"resume", "held", Case::WhileDevicesOpen, [](Rig&, Call& c) { (void)c.hold(false); }},
      {"audio settings change", "active", Case::WhileDevicesOpen, [](Rig& r, Call&) { r.phone->ApplyAudio(); }},
      {"audio opened after the end", "active", Case::Before, [](Rig&, Call& c) { (void)c.openAudio(); }},
      {"recording started after the end", "active", Case::Before,
       [](Rig& r, Call& c) { EXPECT_FALSE(c.startRecording(r.dir)); }},
      {"recording whose file is made as the call ends", "active", Case::WhileTheFileIsMade,
       [](Rig& r, Call& c) { EXPECT_FALSE(c.startRecording(r.dir)); }},
  };
  for (const auto& k : cases) {
    Rig rig;
    auto c = rig.call(k.state);
    switch (k.ends) {
      case Case::Before:
        c->finish("hangup");
        break;
      case Case::WhileDevicesOpen:
        rig.backend->beforeNextOpen([c] { c->finish("hangup"); });
        break;
      case Case::WhileTheFileIsMade:
        rig.beforeNextWrite = [c] { c->finish("hangup"); };
        break;
    }
    k.act(rig, *c);
    EXPECT_EQ(c->State(), "ended") << k.name;
    EXPECT_EQ(c->getStream(), nullptr) << k.name;
    EXPECT_TRUE(rig.backend->devices->running().empty()) << k.name << ": a device stayed open";
    // A file made as the call ended is removed in the background, once closed.
    for (auto until = std::chrono::steady_clock::now() + 10s; rig.files() > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rig.files(), 0u) << k.name << ": a recording nobody closes";
    EXPECT_EQ(rig.count("ended"), 1) << k.name;
    EXPECT_EQ(rig.count("info"), 0) << k.name;
    EXPECT_FALSE(c->recording()) << k.name;
  }
}

namespace {

// Media of an answer, over real RTP, that notes whether its close ran while the call's lock was held.
class ProbedMedia final : public sip::DialogMedia {
 public:
  ProbedMedia(std::shared_ptr<sip::RtpMedia> rtp, std::shared_ptr<Call> call)
      : rtp_(std::move(rtp)), call_(std::move(call)) {}

  int closes = 0;
  int closedUnderLock = 0;

  sip::MediaKind kind() const override { return rtp_->kind(); }
  Result<std::string> createOffer(media::Direction wish) override { return rtp_->createOffer(wish); }
  Error acceptAnswer(std::string_view sdp) override { return rtp_->acceptAnswer(sdp); }
  void cancelOffer() override { rtp_->cancelOffer(); }
  Result<std::string> answerOffer(std::string_view sdp) override { return rtp_->answerOffer(sdp); }
  bool negotiated() const override { return rtp_->negotiated(); }
  Result<std::shared_ptr<media::Reader>> audioReader(sip::MediaProps* props) override {
    return rtp_->audioReader(props);
  }
  Result<std::shared_ptr<media::Writer>> audioWriter(sip::MediaProps* props,
                                                    std::shared_ptr<media::DtmfWriter>* dtmf) override {
    return rtp_->audioWriter(props, dtmf);
  }
  std::optional<media::RtpHeaderFields> lastPacketHeader() const override { return rtp_->lastPacketHeader(); }
  Error close() override {
    ++closes;
    // Another thread takes the call's lock; if this one holds it, that thread waits until close returns.
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    std::thread([taken, c = call_] {
      (void)c->State();
      taken->set_value();
    }).detach();
    if (done.wait_for(2s) != std::future_status::ready) ++closedUnderLock;
    return rtp_->close();
  }

 private:
  std::shared_ptr<sip::RtpMedia> rtp_;
  std::shared_ptr<Call> call_;
};

std::shared_ptr<sip::RtpMedia> negotiatedMedia() {
  media::MediaOptions o;
  o.localAddress = "127.0.0.1";
  auto ours = *sip::RtpMedia::open(o);
  auto theirs = *sip::RtpMedia::open(o);
  auto answer = theirs->answerOffer(*ours->createOffer(media::Direction::SendRecv));
  EXPECT_FALSE(ours->acceptAnswer(*answer));
  theirs->close();
  return ours;
}

}  // namespace

// The answer's media comes after a hang-up ended the call: it is closed (outside the call's lock) and never
// attached, and the call's run, entered afterwards, does nothing.
TEST(EndedCall, MediaOfALateAnswerIsClosedNotAttached) {
  tesk::phone::testing::CallRig rig;
  auto c = rig.call("out", "early");
  c->finish("hangup");
  auto late = std::make_shared<ProbedMedia>(negotiatedMedia(), c);
  Error err = c->setDialogMedia(late);
  EXPECT_TRUE(err);
  c->run(Context::background().withCancel());
  EXPECT_EQ(c->Info().Codec, "") << "no media attached to an ended call";
  EXPECT_EQ(late->closes, 1);
  EXPECT_EQ(late->closedUnderLock, 0);
  EXPECT_TRUE(rig.backend->running().empty());
}
