// Parse and write throughput of the messages a softphone handles most: an INVITE with SDP and a REGISTER.
#include <benchmark/benchmark.h>

#include <string>

#include "sip/digest.hpp"
#include "sip/parser.hpp"

namespace {

// Fixed text, so every iteration parses the same bytes: a header set with a long Allow list, and
// an SDP body offering two G.711 codecs and telephone events.
const std::string kInvite =
    "INVITE sip:1002@pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bKPj3f8a9c2d1e0b4a7f\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Ana Souza\" <sip:1001@pbx.example.com>;tag=9c2d1e0b4a7f3f8a\r\n"
    "To: <sip:1002@pbx.example.com>\r\n"
    "Contact: <sip:1001@192.168.1.20:5060;ob>\r\n"
    "Call-ID: 4a7f3f8a9c2d1e0b4a7f3f8a9c2d1e0b\r\n"
    "CSeq: 12345 INVITE\r\n"
    "Allow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, MESSAGE, OPTIONS\r\n"
    "Supported: replaces, 100rel, timer, norefersub\r\n"
    "Session-Expires: 1800\r\n"
    "Min-SE: 90\r\n"
    "User-Agent: Morlind Tesk 2.0.6\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 299\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 192.168.1.20\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "a=rtcp:4001 IN IP4 192.168.1.20\r\n"
    "a=ssrc:123456789 cname:tesk\r\n";

// Has no body. Its weight is the Digest Authorization header, one long line of quoted and bare
// parameters.
const std::string kRegister =
    "REGISTER sip:pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bKPjd1e0b4a7f3f8a9c2\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:1001@pbx.example.com>;tag=b4a7f3f8a9c2d1e0\r\n"
    "To: <sip:1001@pbx.example.com>\r\n"
    "Call-ID: 0b4a7f3f8a9c2d1e0b4a7f3f8a9c2d1e\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:1001@192.168.1.20:5060;ob>;expires=300\r\n"
    "Expires: 300\r\n"
    "Allow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, MESSAGE, OPTIONS\r\n"
    "Authorization: Digest username=\"1001\", realm=\"pbx.example.com\", nonce=\"5f2a9c1d0e3b\", "
    "uri=\"sip:pbx.example.com\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5, "
    "cnonce=\"f3f8a9c2\", qop=auth, nc=00000001\r\n"
    "User-Agent: Morlind Tesk 2.0.6\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Each iteration parses the text and writes the message back out, so the timing covers the round
// trip as a whole.
void parseAndWrite(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = tesk::sip::parse(text);
    if (!m) state.SkipWithError(m.error().text().c_str());
    std::string out = m->str();
    benchmark::DoNotOptimize(out);
  }
  // The bytes counted are the input's length per iteration, so the reported rate is input bytes
  // parsed, not bytes written.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // kIsRate divides the iteration count by the elapsed time, giving messages per second.
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseWriteInvite(benchmark::State& state) { parseAndWrite(state, kInvite); }
void BM_ParseWriteRegister(benchmark::State& state) { parseAndWrite(state, kRegister); }

// What a transaction layer reads of each message after parsing.
void BM_ParseAndReadDialogHeaders(benchmark::State& state) {
  // Each iteration parses afresh and then reads the top Via, CSeq, From and To, so the figure
  // covers both the parse and the header lookups.
  for (auto _ : state) {
    auto m = tesk::sip::parse(kInvite);
    auto via = m->topVia();
    auto cseq = m->cseq();
    auto from = m->from();
    auto to = m->to();
    // Each value is kept alive so the reads are not optimised away.
    benchmark::DoNotOptimize(via);
    benchmark::DoNotOptimize(cseq);
    benchmark::DoNotOptimize(from);
    benchmark::DoNotOptimize(to);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DigestSha256(benchmark::State& state) {
  // The challenge is parsed once, outside the loop, so only the SHA-256 credential computation is
  // timed.
  auto ch = tesk::sip::Challenge::parse("Digest realm=\"pbx.example.com\", nonce=\"5f2a9c1d0e3b\", qop=\"auth\", "
                                        "algorithm=SHA-256");
  for (auto _ : state) {
    // Every call gets the same inputs and nonce count, so each iteration repeats the same
    // computation.
    auto creds = tesk::sip::authorize(*ch, {"REGISTER", "sip:pbx.example.com", "1001", "secret", "f3f8a9c2", 1});
    benchmark::DoNotOptimize(creds);
  }
}

}  // namespace

// Each function becomes a benchmark under its own name.
BENCHMARK(BM_ParseWriteInvite);
BENCHMARK(BM_ParseWriteRegister);
BENCHMARK(BM_ParseAndReadDialogHeaders);
BENCHMARK(BM_DigestSha256);
