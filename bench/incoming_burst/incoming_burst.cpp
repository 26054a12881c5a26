// A phone registered with a loopback registrar, left alone while run.sh floods its contact with INVITEs;
// prints its thread count, resident memory and the calls the front end would have heard of, once a second.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "config/settings.hpp"
#include "phone/phone.hpp"
#include "scripted_registrar.hpp"

using namespace tesk;
using namespace std::chrono_literals;

namespace {

// "Threads" and "VmRSS" of /proc/self/status.
std::string sample() {
  // Reads the status file afresh on each call. If it cannot be opened, both values stay empty and
  // the line reads "threads= rss=". The VmRSS value keeps its unit after the number.
  std::ifstream status("/proc/self/status");
  std::string line, threads, rss;
  while (std::getline(status, line)) {
    // The prefixes are 8 and 6 characters long, so each substring keeps the whitespace and the
    // value: "Threads:\t12" gives "\t12", which is trimmed below to "12".
    if (line.starts_with("Threads:")) threads = line.substr(8);
    if (line.starts_with("VmRSS:")) rss = line.substr(6);
  }
  // Strips leading blanks only. An all-blank string becomes empty, because erasing up to npos
  // clears it.
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    return s;
  };
  return "threads=" + trim(threads) + " rss=" + trim(rss);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0, which still prints one report at t=0.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  phone::testing::ScriptedRegistrar registrar([](const sip::Message&, int) {
    return phone::testing::ScriptedRegistrar::Answer{200, "OK"};
  });
  auto backend = audio::NullBackend::Make(systemClock());
  audio::Engine engine(backend, systemClock());
  engine.Configure(config::Defaults().Audio);
  std::atomic<int> incoming{0}, ended{0}, online{0};
  phone::PhoneOptions o;
  o.watchNetwork = false;
  // Every destination is routed via the loopback address, matching the registrar.
  o.routeFor = [](const tesk::Context&, const std::string&, int64_t) {
    return tesk::Result<std::string>("127.0.0.1");
  };
  auto p = phone::Phone::New(
      &engine,
      [&](const std::string& name, const nlohmann::json& payload) {
        if (name == "incoming") ++incoming;
        if (name == "ended") ++ended;
        if (name == "status" && payload["state"] == "online") ++online;
      },
      o);
  config::Settings s = config::Defaults();
  s.Account.Username = "1001";
  s.Account.Domain = registrar.domain();
  s.Account.NoAnswerTimeout = 0;  // 10 s
  p->Configure(s);
  // The REGISTER must arrive first. Then the loop waits, with no time limit, for the online status
  // event.
  if (!registrar.awaitRequests(1)) return 1;
  while (online == 0) std::this_thread::sleep_for(10ms);
  // The Contact of the latest REGISTER holds the port the phone listens on. It is printed first,
  // as 5060 when the URI names none.
  auto contact = sip::NameAddr::parse(std::string(registrar.requests().back().header("Contact").value_or("")));
  if (!contact) return 1;
  std::printf("contact %d\n", int(contact->uri.port.value_or(5060)));
  std::fflush(stdout);
  // Prints seconds + 1 reports about a second apart. calls= is how many calls the phone still
  // holds, set against the incoming and ended events counted so far.
  for (int t = 0; t <= seconds; ++t) {
    std::printf("t=%ds %s incoming=%d ended=%d calls=%zu\n", t, sample().c_str(), incoming.load(), ended.load(),
                p->Calls().size());
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
  // The last line comes after the phone is shut down and destroyed, so it shows the threads and
  // memory still left.
  p->Shutdown();
  p.reset();
  std::printf("done %s incoming=%d ended=%d\n", sample().c_str(), incoming.load(), ended.load());
  return 0;
}
