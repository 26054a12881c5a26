#pragma once
// The lines a WebRTC audio section carries besides its codecs: ICE credentials and candidates
// (RFC 8839), the certificate fingerprint and DTLS setup role (RFC 8122, 8842), the section's mid
// (RFC 9143) and RTCP multiplexing (RFC 5761).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "media/sdp.hpp"
#include "media/webrtc/certificate.hpp"
#include "media/webrtc/ice_agent.hpp"

namespace tesk::media::webrtc {

inline constexpr const char* kWebRtcProto = "UDP/TLS/RTP/SAVPF";

enum class Setup { ActPass, Active, Passive };
std::string_view setupName(Setup s);

// What the peer's description says about its transport.
struct RemoteTransport {
  IceDescription ice;
  std::vector<Fingerprint> fingerprints;  // those with a hash this side knows
  std::optional<Setup> setup;             // none when the attribute is absent
  bool rtcpMux = false;
  std::optional<std::string> mid;
};

// Reads the lines of one media section, falling back to the session level where RFC 8839 and 8122
// allow them there. Fails when the ICE credentials or a usable fingerprint are missing.
Result<RemoteTransport> readTransport(const sdp::Session& s, const sdp::Media& m);

// What this side announces.
struct LocalTransport {
  LocalIce ice;
  Fingerprint fingerprint;
  std::uint32_t ssrc = 0;
  std::string cname;
};

// Adds this side's transport lines to an audio section; its port is the default candidate's. An answer
// to an offer without mids carries none.
void addTransport(sdp::Media& m, const LocalTransport& local, Setup setup, const std::optional<std::string>& mid);

// True when the session groups `mid` with BUNDLE (RFC 9143).
bool bundled(const sdp::Session& s, const std::string& mid);

}  // namespace tesk::media::webrtc
