// The phone core with auto-answer on, ringing on the sinks of a private PulseAudio daemon through SDL, called
// N times (default 10) by a caller on loopback; prints, per call, the time from the 180 to the 200 as the
// caller saw them, and the worst.
//   build/bench/answer_delay/answer_delay [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "audio/engine.hpp"
#include "config/settings.hpp"
#include "peers.hpp"
#include "phone/phone.hpp"
#include "pulse_rig.hpp"
#include "scripted_registrar.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/invite_client.hpp"

using namespace tesk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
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
  std::atomic<int> online{0}, ended{0};
  phone::PhoneOptions o;
  o.watchNetwork = false;
  o.routeFor = [](const tesk::Context&, const std::string&, int64_t) { return tesk::Result<std::string>("127.0.0.1"); };
  auto p = phone::Phone::New(
      engine->get(),
      [&](const std::string& name, const nlohmann::json& payload) {
        if (name == "status" && payload["state"] == "online") ++online;
        if (name == "ended") ++ended;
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
  std::vector<double> delays;
  for (int i = 0; i < calls; ++i) {
    auto dialog = *caller.layer->newClientDialog(contact->uri);
    std::optional<Steady::time_point> ringing, answered;
    sip::InviteOptions io;
    io.onResponse = [&](const sip::Message& m) {
      if (m.status() == 180 && !ringing) ringing = Steady::now();
    };
    auto r = dialog->invite(Context::background().withTimeout(30s), io);
    answered = Steady::now();
    if (!r || !ringing) {
      std::fprintf(stderr, "call %d: %s\n", i + 1, r ? "no 180" : r.error().text().c_str());
      return 1;
    }
    (void)dialog->ack(sip::testing::limit());
    double ms = std::chrono::duration<double, std::milli>(*answered - *ringing).count();
    delays.push_back(ms);
    std::printf("call %2d: 180 -> 200 %7.1f ms\n", i + 1, ms);
    std::fflush(stdout);
    std::this_thread::sleep_for(500ms);
    (void)dialog->bye(sip::testing::limit());
    for (auto end = Steady::now() + 10s; ended < i + 1 && Steady::now() < end;) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
  }
  std::printf("worst 180 -> 200 over %d calls: %.1f ms (median %.1f ms)\n", calls,
              *std::max_element(delays.begin(), delays.end()),
              [&] {
                auto d = delays;
                std::sort(d.begin(), d.end());
                return d[d.size() / 2];
              }());
  p->Close();
  return 0;
}
