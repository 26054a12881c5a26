// Any datagram into the RTP and RTCP readers and through SRTP unprotect. What the readers accept is
// written again and must read back the same; a packet protected with a key must unprotect to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/srtp.hpp"

namespace {

using namespace tesk::media;

// Aborting makes the fuzzer record the input as a crash.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rtp/srtp fuzz: %s\n", what);
  std::abort();
}

// Built once and shared by every context, so separately created outbound and inbound contexts hold
// the same key.
const KeyMaterial& fixedKey() {
  static const KeyMaterial key = [] {
    std::vector<std::uint8_t> bytes(KeyMaterial::kSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *KeyMaterial::fromBytes(bytes);
  }();
  return key;
}

// A new context for each step, so no replay or counter state carries over between packets or
// inputs.
std::unique_ptr<SrtpContext> context(SrtpContext::Role role, CryptoSuite suite) {
  auto c = SrtpContext::create(role, suite, fixedKey());
  require(c.ok(), "SRTP context not created");
  return std::move(*c);
}

void rtp(std::span<const std::uint8_t> in, CryptoSuite suite) {
  // Forged or garbled: unprotect must refuse it without touching memory outside the packet.
  std::vector<std::uint8_t> forged(in.begin(), in.end());
  (void)context(SrtpContext::Role::Inbound, suite)->unprotectRtp(forged);

  // Only packets the reader accepts go on to the round-trip checks.
  auto view = parseRtp(in);
  if (!view) return;
  require(view->payload.data() >= in.data() && view->payload.data() + view->payload.size() <= in.data() + in.size(),
          "RTP payload outside the packet");
  std::vector<std::uint8_t> written;
  writeRtp(view->header, view->payload, written);
  auto again = parseRtp(written);
  require(again && again->header == view->header &&
              std::equal(again->payload.begin(), again->payload.end(), view->payload.begin(), view->payload.end()),
          "written RTP packet reads back differently");

  // A copy, because protect and unprotect change the packet in place.
  std::vector<std::uint8_t> packet(in.begin(), in.end());
  // A packet that protect refuses is skipped; one it accepts must unprotect without error and give
  // back exactly the input bytes.
  if (context(SrtpContext::Role::Outbound, suite)->protectRtp(packet)) return;
  require(!context(SrtpContext::Role::Inbound, suite)->unprotectRtp(packet), "own SRTP packet refused");
  require(std::equal(packet.begin(), packet.end(), in.begin(), in.end()), "SRTP round trip changed the packet");
}

void rtcp(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> forged(in.begin(), in.end());
  (void)context(SrtpContext::Role::Inbound, CryptoSuite::AesCm128HmacSha1_80)->unprotectRtcp(forged);

  auto content = parseRtcp(in);
  if (!content) return;
  // Each report is built on its own with the name "fuzz" and the original BYE, and must read back
  // as exactly that one report.
  for (const auto& report : content->reports) {
    auto again = parseRtcp(buildRtcp(report, "fuzz", content->bye));
    require(again && again->reports.size() == 1 && again->reports[0] == report && again->bye == content->bye,
            "written RTCP report reads back differently");
  }
  std::vector<std::uint8_t> packet(in.begin(), in.end());
  if (context(SrtpContext::Role::Outbound, CryptoSuite::AesCm128HmacSha1_80)->protectRtcp(packet)) return;
  require(!context(SrtpContext::Role::Inbound, CryptoSuite::AesCm128HmacSha1_80)->unprotectRtcp(packet),
          "own SRTCP packet refused");
  require(std::equal(packet.begin(), packet.end(), in.begin(), in.end()), "SRTCP round trip changed the packet");
}

}  // namespace

// The same bytes go through both RTP suites and through RTCP, each reader deciding on its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  rtp(in, CryptoSuite::AesCm128HmacSha1_80);
  rtp(in, CryptoSuite::AesCm128HmacSha1_32);
  rtcp(in);
  return 0;
}
