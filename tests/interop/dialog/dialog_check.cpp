// Calls against the rig (Kamailio, sipp, linphone-daemon), one check per run:
//   dialog_check CHECK [ENCRYPTION]
// CHECK: sipp-out, sipp-in, linphone-out, linphone-in (ENCRYPTION none or srtp), caller-cancel, no-answer.
// Reads the rig's variables (SIP_DOMAIN, SIP_UDP_PORT, SIP_PASSWORD, KAMCMD_SOCK, TESK_RIG, TESK_RIG_WORK),
// prints what it did and exits 0 when every expectation held.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../inside_rig.hpp"
#include "call_audio.hpp"
#include "far_end_rtp.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/io.hpp"
#include "sip/register.hpp"

using namespace tesk;
using namespace tesk::sip;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::atomic<int> failures{0};

void expect(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

std::string domain() { return env("SIP_DOMAIN", "127.0.0.1"); }
std::string proxy() { return domain() + ":" + env("SIP_UDP_PORT", "5060"); }
std::string password() { return env("SIP_PASSWORD", "secret"); }
std::string kit() { return env("TESK_RIG"); }
// This check's run folder (one per check under ctest), made at the first use.
std::string work() {
  static const std::string dir = [] {
    std::string d = env("TESK_RIG_WORK", "/tmp");
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  return dir;
}

void dropRegistrations() {
  for (const char* u : {"1001", "1002", "1003"}) {
    std::string cmd = "kamcmd -s \"" + env("KAMCMD_SOCK") + "\" ul.rm location s:" + u + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
}

// A peer program of the rig, started in the background with its output in a file.
class Child {
 public:
  Child(const std::string& name, const std::string& command) : out_(work() + "/dialog-" + name + ".out") {
    // An earlier run's output must not be read as this one's.
    std::remove(out_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::string full = command + " >\"" + out_ + "\" 2>&1";
      execl("/bin/bash", "bash", "-c", full.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits until the output holds text; false after the limit or when the program ended first.
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The exit status, waiting at most limit; -1 when it is still running.
  int exitCode(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// This phone: a user agent on 127.0.0.1 with its dialog layer, serving.
struct Phone {
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<DialogLayer> layer;
  Context serving = Context::background().withCancel();
  std::uint16_t port = 0;
  // Learnt by registerAs: the account's server, whose challenges alone the dialogs answer.
  std::shared_ptr<AccountServer> server = std::make_shared<AccountServer>();

  Phone(const std::string& user, bool srtp, DialogLayer::IncomingHandler onInvite = {}) {
    UserAgentConfig c;
    c.name = user;
    c.hostName = domain();
    ua = *UserAgent::create(c);
    DialogOptions o;
    o.transport.transport = "udp";
    o.transport.bindHost = "127.0.0.1";
    o.transport.externalHost = "127.0.0.1";
    o.sdesSrtp = srtp;
    o.server = server;
    layer = DialogLayer::create(ua, o, MediaConfig{media::defaultCodecs()});
    if (auto err = layer->serve(serving, std::move(onInvite))) std::cout << "serve: " << err.text() << std::endl;
    port = ua->contact(user).uri.port.value_or(0);
  }
  ~Phone() {
    serving.cancel();
    layer->close();
    ua->close();
  }

  Error registerAs(const std::string& user) {
    RegisterOptions o;
    o.authUser = user;
    o.password = password();
    o.proxyAddress = proxy();
    o.expiry = 120s;
    o.server = server;
    auto tx = RegisterTransaction::create(Context::background(), ua, Uri::sip(user, domain()), o);
    if (!tx) return tx.error();
    return (*tx)->registerWithin(Context::background(), 8s);
  }
};

using testing::toneShare;
using Audio = testing::CallAudio;
using phone::testing::RtpSniffer;

// Every RTP packet that arrives on the loopback at a port above the privileged ones: the far ends' side.
std::unique_ptr<RtpSniffer> sniffArrivals() {
  auto s = std::make_unique<RtpSniffer>(1024, 65535, phone::testing::PortOf::Destination);
  expect(s->ok(), "a packet socket reads the loopback (needs the rig's namespace)");
  return s;
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::uint32_t ourSsrc(const std::shared_ptr<DialogMedia>& m) {
  auto rtp = std::dynamic_pointer_cast<RtpMedia>(m);
  return rtp ? rtp->rtp()->counters().ssrc : 0;
}

// Our audio as the sipp far end received it: a second and more of our stream, its one source ours, holding
// our 1 kHz tone, at the port of sipp's own SDP (its message trace), not merely counted as sent by us.
void expectSippReceivedOurAudio(RtpSniffer& sniffer, const std::string& trace, std::uint32_t ssrc) {
  auto sent = phone::testing::sippSentAudioPorts(readText(trace));
  phone::testing::Ports ports(sent.begin(), sent.end());
  auto seen = sniffer.packets();
  auto arrived = phone::testing::audioArrived(seen, ports, 1000);
  std::ostringstream what;
  what << "sipp received our tone at its SDP's port";
  for (int p : ports) what << " " << p;
  what << ": " << arrived.text() << ";" << phone::testing::payloadTypesArrived(seen, ports);
  expect(!ports.empty() && arrived.carries(50, ssrc), what.str());
}

void expectTone(Audio& audio, double hz, const std::string& from) {
  auto samples = audio.listen(1500ms);
  // The last second, past any start-up silence.
  if (samples.size() > 8000) samples.erase(samples.begin(), samples.end() - 8000);
  double share = toneShare(samples, hz), off = toneShare(samples, hz * 1.37);
  std::ostringstream what;
  what << "the tone of " << from << " arrives as a tone (" << samples.size() << " samples, " << hz
       << " Hz share " << share << ", elsewhere " << off << ")";
  expect(samples.size() >= 4000 && share > 0.5 && off < 0.1, what.str());
}

// Our call out through Kamailio to the sipp UAS registered as 1002: 407, answer, RTP both ways, hold and
// resume, an INFO, BYE.
void sippOut() {
  auto sniffer = sniffArrivals();
  const std::string trace = work() + "/dialog-sipp-uas.msg";
  std::remove(trace.c_str());
  Child uas("sipp-uas", "bash \"" + kit() + "/sipp/run.sh\" uas_rtp -mi 127.0.0.1 -p 25070 -mp 26000 -m 1 -timeout 40s" +
                            " -trace_msg -message_file \"" + trace + "\"");
  std::this_thread::sleep_for(500ms);
  Child reg("sipp-reg", "bash \"" + kit() + "/sipp/run.sh\" reg_client -set user 1002 -set cport 25070 -au 1002 -ap " +
                            password() + " " + proxy() + " -p 25071 -m 1 -timeout 8s");
  expect(reg.exitCode(15s) == 0, "sipp UAS registered as 1002");

  Phone phone("1001", false);
  expect(!phone.registerAs("1001"), "registered as 1001");
  auto call = phone.layer->newClientDialog(Uri::sip("1002", domain()));
  if (!call) return expect(false, "client dialog: " + call.error().text());
  (*call)->request().appendHeader("From", "<sip:1001@" + domain() + ">;tag=" + std::to_string(getpid()));
  (*call)->setDestination(proxy());
  std::vector<int> statuses;
  InviteOptions o;
  o.username = "1001";
  o.password = password();
  o.headers = {{"User-Agent", "Morlind Tesk interop"}};
  o.onResponse = [&](const Message& r) { statuses.push_back(r.status()); };
  auto m = (*call)->invite(Context::background().withTimeout(15s), o);
  expect(std::find(statuses.begin(), statuses.end(), 407) != statuses.end(), "INVITE challenged with 407");
  if (!m) return expect(false, "INVITE answered: " + m.error().text());
  expect(!(*call)->ack(Context::background().withTimeout(5s)), "ACK sent");
  {
    Audio audio(*m);
    expectTone(audio, 440, "sipp");
    auto held = (*call)->hold(Context::background().withTimeout(10s));
    expect(!held, "hold: " + held.text());
    // Our ACK of the hold goes out before the resume, but Kamailio's workers may pass two requests sent a few
    // microseconds apart in either order, and sipp's scenario takes only the ACK first (seen once: "while
    // expecting 'ACK', received 'INVITE'"). A user resumes a hold well after it.
    std::this_thread::sleep_for(300ms);
    auto resumed = (*call)->resume(Context::background().withTimeout(10s));
    expect(!resumed, "resume: " + resumed.text());
    Message info = Message::request("INFO", *(*call)->remoteContact());
    info.setBody("Signal=5\r\nDuration=160\r\n", "application/dtmf-relay");
    auto r = (*call)->send(Context::background().withTimeout(5s), info);
    expect(r && r->status() == 200, "INFO answered 200");
  }
  auto bye = (*call)->bye(Context::background().withTimeout(5s));
  expect(!bye, "BYE answered: " + bye.text());
  const auto ssrc = ourSsrc(*m);
  (*m)->close();
  expect(uas.exitCode(10s) == 0, "sipp UAS scenario passed (hold answered recvonly, INFO, BYE)");
  expectSippReceivedOurAudio(*sniffer, trace, ssrc);
}

// A call in from the sipp UAC, whose offer puts telephone events on payload type 96: ringing, answer, three
// keys as RFC 4733 events, its hold and resume, its INFO, its BYE. The events must reach sipp's port on 96,
// each marked at its start and ended.
void sippIn() {
  auto sniffer = sniffArrivals();
  const std::string trace = work() + "/dialog-sipp-uac.msg";
  std::remove(trace.c_str());
  Promise<bool> ended;
  std::atomic<std::uint32_t> ssrc{0};
  Phone phone("1001", false, [ended, &ssrc](std::shared_ptr<ServerDialog> d) {
    d->respond(180, "Ringing");
    std::this_thread::sleep_for(300ms);
    auto m = d->answer(media::defaultCodecs());
    if (!m) {
      d->respond(488, "Not Acceptable Here");
      return expect(false, "answer: " + m.error().text());
    }
    ssrc = ourSsrc(*m);
    {
      Audio audio(*m);
      std::shared_ptr<media::DtmfWriter> keys;
      auto writer = (*m)->audioWriter(nullptr, &keys);
      expect(writer && keys, "telephone events agreed");
      // Sent before sipp's hold, 2 s after its ACK: held, no event would go out.
      for (char k : std::string("19#")) {
        if (keys) expect(!keys->writeDigit(k), std::string("key ") + k + " sent");
      }
      expectTone(audio, 440, "sipp");
      ended.set(d->context().waitFor(30s));
    }
    (*m)->close();
  });
  Child uac("sipp-uac", "bash \"" + kit() + "/sipp/run.sh\" uac_call -s 1001 -set from 2000 127.0.0.1:" +
                            std::to_string(phone.port) + " -mi 127.0.0.1 -p 25080 -mp 26100 -m 1 -timeout 40s -trace_logs" +
                            " -trace_msg -message_file \"" + trace + "\"");
  auto e = ended.wait(Context::background().withTimeout(45s));
  expect(e && *e, "the caller's BYE ended the call");
  expect(uac.exitCode(10s) == 0, "sipp UAC scenario passed (its hold got recvonly, INFO and BYE answered)");
  expectSippReceivedOurAudio(*sniffer, trace, ssrc);
  auto sent = phone::testing::sippSentAudioPorts(readText(trace));
  phone::testing::Ports ports(sent.begin(), sent.end());
  auto seen = sniffer->packets();
  auto keys = phone::testing::eventsArrived(seen, ports, 96);
  expect(keys == "19#", "sipp received the keys 19# as events on its payload type 96: \"" + keys + "\";" +
                            phone::testing::payloadTypesArrived(seen, ports));
}

std::string linphoneArgs(const std::string& enc) { return " --enc " + std::string(enc == "srtp" ? "srtp" : "none"); }

void expectLinphoneResult(Child& peer, const std::string& enc) {
  expect(peer.exitCode(20s) == 0, "linphone reports media received");
  auto out = peer.output();
  auto at = out.find("RESULT");
  std::cout << "     " << (at == std::string::npos ? std::string("no RESULT") : out.substr(at, out.find('\n', at) - at))
            << std::endl;
  if (enc == "srtp") expect(out.find("enc=LinphoneMediaEncryptionSRTP") != std::string::npos, "linphone used SRTP");
}

// Our call to linphone (1003, answering), plain or SDES-SRTP.
void linphoneOut(const std::string& enc) {
  Child peer("linphone-1003", "bash \"" + kit() + "/linphone/peer.sh\" --user 1003 --answer --seconds 40" + linphoneArgs(enc));
  if (!peer.waitFor("READY", 120s)) return expect(false, "linphone registered");
  Phone phone("1001", enc == "srtp");
  expect(!phone.registerAs("1001"), "registered as 1001");
  auto call = *phone.layer->newClientDialog(Uri::sip("1003", domain()));
  call->request().appendHeader("From", "<sip:1001@" + domain() + ">;tag=lo" + std::to_string(getpid()));
  call->setDestination(proxy());
  InviteOptions o;
  o.username = "1001";
  o.password = password();
  auto m = call->invite(Context::background().withTimeout(20s), o);
  if (!m) return expect(false, "INVITE answered: " + m.error().text());
  expect(!call->ack(Context::background().withTimeout(5s)), "ACK sent");
  expect((*m)->kind() == (enc == "srtp" ? MediaKind::SdesSrtp : MediaKind::Rtp), "media kind as configured");
  {
    Audio audio(*m);
    std::this_thread::sleep_for(1s);  // linphone starts its tone once the streams run
    expectTone(audio, 700, "linphone");
  }
  expect(!call->bye(Context::background().withTimeout(5s)), "BYE answered");
  (*m)->close();
  expectLinphoneResult(peer, enc);
}

// linphone (1003) calls us, registered as 1001; it hangs up with its BYE.
void linphoneIn(const std::string& enc) {
  Promise<bool> ended;
  Phone phone("1001", enc == "srtp", [ended, enc](std::shared_ptr<ServerDialog> d) {
    d->respond(180, "Ringing");
    auto m = d->answer(media::defaultCodecs());
    if (!m) {
      d->respond(488, "Not Acceptable Here");
      return expect(false, "answer: " + m.error().text());
    }
    expect((*m)->kind() == (enc == "srtp" ? MediaKind::SdesSrtp : MediaKind::Rtp), "media kind as configured");
    {
      Audio audio(*m);
      expectTone(audio, 700, "linphone");
      ended.set(d->context().waitFor(30s));
    }
    (*m)->close();
  });
  auto reg = phone.registerAs("1001");
  if (reg) return expect(false, "registered as 1001: " + reg.text());
  Child peer("linphone-1003", "bash \"" + kit() + "/linphone/peer.sh\" --user 1003 --call sip:1001@" + domain() +
                                  " --hold 5 --seconds 40" + linphoneArgs(enc));
  auto e = ended.wait(Context::background().withTimeout(120s));
  expect(e && *e, "linphone's BYE ended the call");
  expectLinphoneResult(peer, enc);
}

std::string scenario(const char* name) { return env("DIALOG_SCENARIOS", ".") + "/" + name; }

// The caller cancels before the answer: the dialog's context ends (and the caller gets 487).
void callerCancel() {
  Promise<bool> cancelled;
  Phone phone("1001", false, [cancelled](std::shared_ptr<ServerDialog> d) {
    d->respond(180, "Ringing");
    cancelled.set(d->context().waitFor(15s));
  });
  Child uac("sipp-cancel", "bash \"" + kit() + "/sipp/run.sh\" \"" + scenario("uac_cancel.xml") + "\" -s 1001 127.0.0.1:" +
                               std::to_string(phone.port) + " -p 25082 -m 1 -timeout 20s");
  auto c = cancelled.wait(Context::background().withTimeout(20s));
  expect(c && *c, "the caller's CANCEL ended the ringing call");
  expect(uac.exitCode(10s) == 0, "sipp saw 200 for its CANCEL and 487 for its INVITE");
}

// No answer within the time limit: the error says "deadline" and the INVITE is cancelled on the wire.
void noAnswer() {
  Child uas("sipp-ring", "bash \"" + kit() + "/sipp/run.sh\" \"" + scenario("uas_ring_cancel.xml") +
                             "\" -p 25072 -m 1 -timeout 20s");
  std::this_thread::sleep_for(500ms);
  Phone phone("1001", false);
  auto call = *phone.layer->newClientDialog(Uri::sip("1099", "127.0.0.1", 25072));
  auto r = call->invite(Context::background().withTimeout(2s), {});
  expect(!r && r.error().text().find("deadline") != std::string::npos,
         "the time limit gives a deadline error: " + (r ? std::string("answered") : r.error().text()));
  expect(uas.exitCode(10s) == 0, "sipp saw the CANCEL and answered 487");
}

}  // namespace

int main(int argc, char** argv) {
  std::string check = argc > 1 ? argv[1] : "";
  std::string enc = argc > 2 ? argv[2] : "none";
  if (!tesk::interop::insideRig()) {
    std::cout << tesk::interop::kNotRun << std::endl;
    return 0;
  }
  dropRegistrations();
  if (check == "sipp-out") {
    sippOut();
  } else if (check == "sipp-in") {
    sippIn();
  } else if (check == "linphone-out") {
    linphoneOut(enc);
  } else if (check == "linphone-in") {
    linphoneIn(enc);
  } else if (check == "caller-cancel") {
    callerCancel();
  } else if (check == "no-answer") {
    noAnswer();
  } else {
    std::cerr << "usage: dialog_check sipp-out|sipp-in|linphone-out|linphone-in|caller-cancel|no-answer [none|srtp]\n";
    return 2;
  }
  dropRegistrations();
  std::cout << (failures ? "FAILED" : "PASSED") << std::endl;
  return failures ? 1 : 0;
}
