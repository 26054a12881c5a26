// One side of a WebRTC call for interop runs: the SIP signalling is done by the driver that starts it
// (sip_call.py), which hands SDP across stdin and stdout as "SDP <length>" lines followed by the body.
//
//   webrtc_peer --offer  [--seconds S] [--stun URL] [--tone HZ] [--hold] [--tamper]   prints the offer, reads the answer
//   webrtc_peer --answer [--seconds S] [--stun URL] [--tone HZ] [--tamper]            reads the offer, prints the answer
//
// It then sends a 440 Hz tone for S seconds, counts the audio packets it decrypts, sends one DTMF key
// and prints "RESULT ok|failed rx=N tx=N codec=C answer_to_connected_ms=T answer_to_first_audio_ms=T".
// ok needs a second of packets or more each way, and with --tone the far end's tone of HZ in the last second
// received ("tone_share=F").
// --hold: a second after the media is up it re-offers sendonly, two seconds later sendrecv again (each
// re-offer goes out as another SDP block, its answer comes back the same way); the call then also needs
// audio received after the resume ("resumed_rx=N").
// --tamper: the far end's fingerprint is altered before it is used, so the call must fail.
#include <atomic>
#include <cmath>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>

#include "media/g711.hpp"
#include "tone.hpp"
#include "media/webrtc/session.hpp"

namespace {

using namespace std::chrono_literals;
using tesk::media::webrtc::WebRtcSession;

bool readSdp(std::string& out) {
  std::string head;
  if (!std::getline(std::cin, head) || head.rfind("SDP ", 0) != 0) return false;
  out.resize(std::stoul(head.substr(4)));
  return static_cast<bool>(std::cin.read(out.data(), static_cast<std::streamsize>(out.size())));
}

void writeSdp(const std::string& sdp) { std::cout << "SDP " << sdp.size() << "\n" << sdp << std::flush; }

// Changes the last digit of the fingerprint, as a party in the signalling path could.
void tamperFingerprint(std::string& sdp) {
  auto at = sdp.find("a=fingerprint:");
  if (at == std::string::npos) return;
  auto end = sdp.find_first_of("\r\n", at);
  char& last = sdp[end - 1];
  last = last == '0' ? '1' : '0';
}

// One re-offer and its answer through the driver.
tesk::Error reOffer(WebRtcSession& session, tesk::media::Direction wish) {
  auto o = session.createOffer(wish);
  if (!o) return o.error();
  writeSdp(*o);
  std::string answer;
  if (!readSdp(answer)) return tesk::fail("no answer to the re-offer");
  return session.acceptAnswer(answer);
}

long msBetween(std::optional<tesk::Clock::time_point> a, std::optional<tesk::Clock::time_point> b) {
  if (!a || !b) return -1;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a).count());
}

}  // namespace

int main(int argc, char** argv) {
  bool offer = false, hold = false, tamper = false;
  int seconds = 4;
  double toneHz = 0;
  tesk::media::webrtc::WebRtcOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--offer") offer = true;
    if (a == "--hold") hold = true;
    if (a == "--tamper") tamper = true;
    if (a == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
    if (a == "--stun" && i + 1 < argc) options.iceUrls.push_back(argv[++i]);
    if (a == "--tone" && i + 1 < argc) toneHz = std::stod(argv[++i]);
  }
  auto opened = WebRtcSession::open(options);
  if (!opened) {
    std::cout << "RESULT failed err=" << opened.error().text() << std::endl;
    return 1;
  }
  auto& session = **opened;
  std::string remote;
  if (offer) {
    auto o = session.createOffer();
    if (!o) {
      std::cout << "RESULT failed err=" << o.error().text() << std::endl;
      return 1;
    }
    writeSdp(*o);
    if (!readSdp(remote)) return 1;
    if (tamper) tamperFingerprint(remote);
    if (auto e = session.acceptAnswer(remote)) {
      std::cout << "RESULT failed err=" << e.text() << std::endl;
      return 1;
    }
  } else {
    if (!readSdp(remote)) return 1;
    if (tamper) tamperFingerprint(remote);
    auto a = session.answerOffer(remote);
    if (!a) {
      std::cout << "RESULT failed err=" << a.error().text() << std::endl;
      return 1;
    }
    writeSdp(*a);
  }

  auto reader = *session.audioReader();
  auto writer = *session.audioWriter();
  auto codec = reader->codec();
  auto stop = tesk::Context::background().withTimeout(std::chrono::seconds(seconds));
  std::atomic<long> rx = 0, tx = 0;
  std::vector<std::int16_t> heard;  // the last second received, decoded
  std::jthread receive([&] {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      auto n = reader->read(stop, buf);
      if (!n) break;
      ++rx;
      for (std::size_t i = 0; i < *n; ++i) {
        heard.push_back(codec.name == "PCMA" ? tesk::media::g711::alawDecode(buf[i]) : tesk::media::g711::ulawDecode(buf[i]));
      }
      if (heard.size() > 16000) heard.erase(heard.begin(), heard.end() - 8000);
    }
  });
  std::jthread send([&] {
    std::vector<std::int16_t> pcm(codec.samplesPerFrame());
    std::vector<std::uint8_t> frame(pcm.size());
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.done()) {
      for (auto& s : pcm) {
        s = static_cast<std::int16_t>(8000 * std::sin(phase));
        phase += 2 * std::numbers::pi * 440 / codec.clockRate;
      }
      if (codec.name == "PCMA") {
        tesk::media::g711::alawEncode(pcm, frame);
      } else {
        tesk::media::g711::ulawEncode(pcm, frame);
      }
      if (writer->write(frame)) break;
      if (session.timeline().connected) ++tx;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  auto up = session.waitConnected(stop);
  if (!up) {
    if (auto dtmf = session.telephoneEventWriter()) (*dtmf)->writeDigit('7');
  }
  long resumedFrom = -1;
  tesk::Error holdError;
  if (!up && hold) {
    stop.waitFor(1s);
    holdError = reOffer(session, tesk::media::Direction::SendOnly);
    if (!holdError) {
      stop.waitFor(2s);
      holdError = reOffer(session, tesk::media::Direction::SendRecv);
      resumedFrom = rx;
    }
  }
  stop.wait();
  receive.join();
  send.join();
  auto t = session.timeline();
  session.close();
  constexpr long kSustained = 50;  // packets: a second of 20 ms frames
  if (heard.size() > 8000) heard.erase(heard.begin(), heard.end() - 8000);
  const double share = toneHz > 0 ? tesk::sip::testing::toneShare(heard, toneHz) : 1;
  bool ok = !up && rx >= kSustained && tx >= kSustained && share > 0.5 &&
            (!hold || (!holdError && resumedFrom >= 0 && rx - resumedFrom >= kSustained));
  std::cout << "RESULT " << (ok ? "ok" : "failed") << " rx=" << rx << " tx=" << tx << " codec=" << codec.name
            << " answer_to_connected_ms=" << msBetween(t.remoteDescription, t.connected)
            << " answer_to_first_audio_ms=" << msBetween(t.remoteDescription, t.firstPacket);
  if (hold) std::cout << " resumed_rx=" << (resumedFrom >= 0 ? rx - resumedFrom : 0);
  if (toneHz > 0) std::cout << " tone_share=" << share;
  if (up) std::cout << " err=" << up.text();
  if (holdError) std::cout << " hold_err=" << holdError.text();
  std::cout << std::endl;
  return ok ? 0 : 1;
}
