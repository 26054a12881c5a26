// One 20 ms frame (160 samples at 8 kHz) along the whole media path: G.711 encode, RTP packet,
// SRTP protect, unprotect, parse, decode. The time per iteration is the cost per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/g711.hpp"
#include "media/rtp_packet.hpp"
#include "media/srtp.hpp"

namespace {

using namespace tesk::media;

std::vector<std::int16_t> tone() {
  std::vector<std::int16_t> s(160);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.1));
  return s;
}

// The inbound and outbound contexts share one generated key, so each iteration's unprotect undoes
// its own protect and the packet comes back as plain RTP.
void FramePath(benchmark::State& state, CryptoSuite suite, bool alaw) {
  auto key = KeyMaterial::generate();
  auto out = SrtpContext::create(SrtpContext::Role::Outbound, suite, *key);
  auto in = SrtpContext::create(SrtpContext::Role::Inbound, suite, *key);
  if (!key || !out || !in) {
    state.SkipWithError("srtp setup failed");
    return;
  }
  auto pcm = tone();
  std::vector<std::uint8_t> encoded(160), packet;
  std::vector<std::int16_t> decoded(160);
  // Reserved once, outside the timed loop, with room for the header, the payload and the tag.
  packet.reserve(512);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    if (alaw) {
      g711::alawEncode(pcm, encoded);
    } else {
      g711::ulawEncode(pcm, encoded);
    }
    // Payload type 8 is PCMA and 0 is PCMU. The sequence number steps by one and the timestamp by
    // 160, one 20 ms frame at 8 kHz, so the first packet carries 160.
    writeRtp({false, static_cast<std::uint8_t>(alaw ? 8 : 0), seq++, ts += 160, 0x1234}, encoded, packet);
    // Both calls work on the packet in place and return a value that tests true on failure. Either
    // failure ends the run with an error.
    if ((*out)->protectRtp(packet) || (*in)->unprotectRtp(packet)) {
      state.SkipWithError("srtp failed");
      return;
    }
    auto v = parseRtp(packet);
    if (alaw) {
      g711::alawDecode(v->payload, decoded);
    } else {
      g711::ulawDecode(v->payload, decoded);
    }
    benchmark::DoNotOptimize(decoded.data());
  }
  // One item per frame, so the items rate reads directly as frames per second.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("frames");
}

// A-law encode and decode alone, a baseline for how much of the frame path the RTP and SRTP steps
// take.
void G711Only(benchmark::State& state) {
  auto pcm = tone();
  std::vector<std::uint8_t> encoded(160);
  std::vector<std::int16_t> decoded(160);
  for (auto _ : state) {
    g711::alawEncode(pcm, encoded);
    g711::alawDecode(encoded, decoded);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The two SRTP tag lengths are compared with A-law. μ-law runs only with the 80-bit tag.
BENCHMARK_CAPTURE(FramePath, pcma_srtp80, CryptoSuite::AesCm128HmacSha1_80, true);
BENCHMARK_CAPTURE(FramePath, pcma_srtp32, CryptoSuite::AesCm128HmacSha1_32, true);
BENCHMARK_CAPTURE(FramePath, pcmu_srtp80, CryptoSuite::AesCm128HmacSha1_80, false);
BENCHMARK(G711Only);
