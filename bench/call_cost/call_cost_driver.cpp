// The phone core alone (null audio backend with a microphone tone) registers at the rig's Kamailio, calls
// a user, stays in the call for the given seconds and hangs up. It prints "CONNECTED" once the call is
// active and "ENDED" after the hang-up, so a script can measure the process in between. With RECORDINGS_DIR
// the call is recorded there.
//   call_cost_driver USER PASSWORD DOMAIN TARGET SECONDS [RECORDINGS_DIR]
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "config/settings.hpp"
#include "phone/phone.hpp"

using namespace tesk;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s USER PASSWORD DOMAIN TARGET SECONDS [RECORDINGS_DIR]\n", argv[0]);
    return 2;
  }
  auto backend = audio::NullBackend::Make();
  backend->setCaptureFeed([t = uint64_t{0}](const audio::NullDeviceInfo& info, std::span<std::byte> buf) mutable {
    auto* out = reinterpret_cast<int16_t*>(buf.data());
    for (size_t i = 0; i < buf.size() / 2; ++i) {
      out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * double(t++) / info.sampleRate));
    }
  });
  audio::Engine engine(backend);
  config::Settings s = config::Defaults();
  s.Audio.EchoSuppression = false;
  s.Audio.NoiseGate = false;
  engine.Configure(s.Audio);
  s.Account.Username = argv[1];
  s.Account.Password = argv[2];
  s.Account.Domain = argv[3];
  s.Account.Transport = "udp";
  s.Calls.RecordCalls = argc == 7;
  if (argc == 7) s.Calls.RecordingsDir = argv[6];

  std::mutex mu;
  std::condition_variable cv;
  bool active = false;
  phone::PhoneOptions o;
  o.watchNetwork = false;
  auto p = phone::Phone::New(
      &engine,
      [&](const std::string& name, const nlohmann::json& payload) {
        if (name == "call" && payload.value("state", "") == "active") {
          std::lock_guard lk(mu);
          active = true;
          cv.notify_all();
        }
      },
      o);
  p->Configure(s);
  p->Connect();
  for (int i = 0; i < 100 && p->Status().State != "online"; ++i) std::this_thread::sleep_for(100ms);
  if (p->Status().State != "online") {
    std::fprintf(stderr, "not registered: %s\n", p->Status().Text.c_str());
    return 1;
  }
  auto id = p->Dial(argv[4]);
  if (!id) {
    std::fprintf(stderr, "dial: %s\n", id.error().text().c_str());
    return 1;
  }
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return active; })) {
      std::fprintf(stderr, "the call did not connect\n");
      return 1;
    }
  }
  std::printf("CONNECTED\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[5])));
  std::printf("ENDED\n");
  std::fflush(stdout);
  p->Hangup(*id);
  p->Shutdown();
  return 0;
}
