// The phone core with auto-answer on, ringing on the sinks of a private PulseAudio daemon through SDL, called
// N times (default 10) by a caller on loopback that hangs up after a second (or talk-ms) and calls again 0.5 to
// 1 s after its BYE, as a tester redialling does. Prints, per call, the time from the 180 to the 200 and from
// the 200 to our first RTP packet as the caller saw them, then how many calls were answered, how many sent
// nothing before their BYE, and the worst and median of each time.
//   build/bench/answer_delay/answer_delay [calls] [talk-ms]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "audio/engine.hpp"
#include "config/settings.hpp"
#include "media/stream.hpp"
#include "peers.hpp"
#include "phone/phone.hpp"
#include "pulse_rig.hpp"
#include "scripted_registrar.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/dialog_media.hpp"
#include "sip/invite_client.hpp"

using namespace tesk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Long enough for any answer the phone gives by itself; a call still unanswered then was missed.
constexpr auto kAnswerLimit = 5s;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the first packet of ours reached the caller, none when none came by the deadline.
std::optional<Steady::time_point> firstPacket(sip::DialogMedia& media, Steady::time_point deadline) {
  auto reader = media.audioReader(nullptr);
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> buf(2048);
  media::ReceivedPacket packet;
  auto got = (*reader)->receive(deadline, buf, packet);
  if (!got || !*got) return std::nullopt;
  return Steady::now() - packet.age;
}

struct Stat {
  std::vector<double> values;
  void print(const char* what) const {
    if (values.empty()) {
      std::printf("%s: none\n", what);
      return;
    }
    auto v = values;
    std::sort(v.begin(), v.end());
    std::printf("%s over %zu calls: worst %.1f ms, median %.1f ms\n", what, v.size(), v.back(), v[v.size() / 2]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 10;
  const auto talk = std::chrono::milliseconds(argc > 2 ? std::max(std::atoi(argv[2]), 100) : 1000);
  audio::testing::PulseDaemon daemon;
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "PulseAudio: %s\n", daemon.error().c_str());
    return 2;
  }
  auto engine = audio::NewEngine();
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().text().c_str());
    return 2;
  }
  config::Settings s = config::Defaults();
  // Rings on both sinks, as a user with a headset and speakers would have it.
  s.Audio.RingDevices = std::vector<std::string>{"default"};
  for (const auto& d : (*engine)->ListDevices().Outputs) {
    if (d.Name.find("Tesk-Saída-B") != std::string::npos) s.Audio.RingDevices->push_back(d.ID);
  }
  (*engine)->Configure(s.Audio);

  phone::testing::ScriptedRegistrar registrar([](const sip::Message&, int) {
    return phone::testing::ScriptedRegistrar::Answer{200, "OK"};
  });
  std::atomic<int> online{0};
  phone::PhoneOptions o;
  o.watchNetwork = false;
  o.routeFor = [](const tesk::Context&, const std::string&, int64_t) { return tesk::Result<std::string>("127.0.0.1"); };
  auto p = phone::Phone::New(
      engine->get(),
      [&](const std::string& name, const nlohmann::json& payload) {
        if (name == "status" && payload["state"] == "online") ++online;
      },
      o);
  s.Account.Username = "1001";
  s.Account.Domain = registrar.domain();
  s.Calls.AutoAnswer = true;
  s.Calls.AutoAnswerDelay = 0;
  p->Configure(s);
  for (auto end = Steady::now() + 10s; online == 0 && Steady::now() < end;) std::this_thread::sleep_for(10ms);
  if (online == 0) {
    std::fprintf(stderr, "not registered\n");
    return 2;
  }
  auto regs = registrar.requests();
  auto contact = sip::NameAddr::parse(std::string(regs.back().header("Contact").value_or("")));

  sip::testing::Peer caller("alice");
  Stat ringToAnswer, answerToRtp;
  int answered = 0, silent = 0;
  std::optional<Steady::time_point> lastBye;
  for (int i = 0; i < calls; ++i) {
    // The gaps after the BYE spread evenly over 0.5 to 1 s.
    const auto gap = 500ms + (calls > 1 ? 500ms * i / (calls - 1) : 0ms);
    const double afterBye = lastBye ? ms(Steady::now() - *lastBye) : 0.0;
    auto dialog = *caller.layer->newClientDialog(contact->uri);
    std::optional<Steady::time_point> ringing;
    sip::InviteOptions io;
    io.onResponse = [&](const sip::Message& m) {
      if (m.status() == 180 && !ringing) ringing = Steady::now();
    };
    auto r = dialog->invite(Context::background().withTimeout(kAnswerLimit), io);
    const auto ok = Steady::now();
    if (!r) {
      std::printf("call %2d (%4.0f ms after the last hang-up): not answered within %lld s: %s\n", i + 1, afterBye,
                  static_cast<long long>(kAnswerLimit.count()), r.error().text().c_str());
      std::fflush(stdout);
      lastBye = Steady::now();  // the INVITE's CANCEL
      std::this_thread::sleep_for(gap);
      continue;
    }
    ++answered;
    (void)dialog->ack(sip::testing::limit());
    // The caller hangs up on time whether our audio came or not.
    auto listening = std::async(std::launch::async, [media = *r, until = ok + talk] { return firstPacket(*media, until); });
    std::this_thread::sleep_until(ok + talk);
    auto first = listening.get();
    (void)dialog->bye(sip::testing::limit());
    lastBye = Steady::now();
    std::printf("call %2d (%4.0f ms after the last hang-up): 180 -> 200 %7.1f ms, 200 -> first RTP ", i + 1, afterBye,
                ringing ? ms(ok - *ringing) : -1.0);
    if (ringing) ringToAnswer.values.push_back(ms(ok - *ringing));
    if (first) {
      answerToRtp.values.push_back(ms(*first - ok));
      std::printf("%7.1f ms\n", ms(*first - ok));
    } else {
      ++silent;
      std::printf("none before the BYE\n");
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(gap);
  }
  std::printf("answered %d of %d calls; %d of them sent no RTP in their %lld ms\n", answered, calls, silent,
              static_cast<long long>(talk.count()));
  ringToAnswer.print("180 -> 200");
  answerToRtp.print("200 -> first RTP");
  p->Close();
  return answered == calls ? 0 : 1;
}
