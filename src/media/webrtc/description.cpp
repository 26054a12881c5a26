/*
 * Reads and writes the transport lines of one WebRTC audio section. readTransport gathers the
 * peer's ICE credentials, candidates, fingerprints, setup role, mid and rtcp-mux, preferring
 * media-level lines over session-level ones. addTransport writes this side's equivalents, and
 * bundled checks a BUNDLE group.
 */
#include "media/webrtc/description.hpp"

#include <sstream>

namespace tesk::media::webrtc {
namespace {

// A media-level attribute wins; the session level is only the fallback.
std::optional<std::string> mediaOrSession(const sdp::Session& s, const sdp::Media& m, std::string_view name) {
  if (auto v = m.first(name)) return v;
  return s.first(name);
}

// The comparison is exact, so a role in another case is unsupported.
std::optional<Setup> parseSetup(std::string_view v) {
  for (auto s : {Setup::ActPass, Setup::Active, Setup::Passive}) {
    if (v == setupName(s)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::string_view setupName(Setup s) {
  switch (s) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
  }
  return "";
}

Result<RemoteTransport> readTransport(const sdp::Session& s, const sdp::Media& m) {
  RemoteTransport t;
  t.ice.ufrag = mediaOrSession(s, m, "ice-ufrag").value_or("");
  t.ice.pwd = mediaOrSession(s, m, "ice-pwd").value_or("");
  if (t.ice.ufrag.empty() || t.ice.pwd.empty()) return fail("no ICE credentials in the description");
  // ice-lite is only looked for at the session level.
  t.ice.lite = s.has("ice-lite");
  t.ice.candidates = m.all("candidate");
  // Fingerprints at the media level replace those of the session.
  auto lines = m.all("fingerprint");
  if (lines.empty()) lines = s.all("fingerprint");
  for (const auto& v : lines) {
    // Fingerprints with an unknown hash or a malformed value are skipped silently; it only fails
    // when none remain.
    if (auto f = parseFingerprint(v)) t.fingerprints.push_back(*f);
  }
  if (t.fingerprints.empty()) return fail("no usable certificate fingerprint in the description");
  // An absent setup attribute leaves `setup` empty, while a present but unknown one fails.
  if (auto v = mediaOrSession(s, m, "setup")) {
    t.setup = parseSetup(*v);
    if (!t.setup) return fail("unsupported DTLS setup role " + *v);
  }
  t.rtcpMux = m.has("rtcp-mux");
  t.mid = m.first("mid");
  return t;
}

void addTransport(sdp::Media& m, const LocalTransport& local, Setup setup, const std::optional<std::string>& mid) {
  // The section's port is the default candidate's, and the mid is written only when one is given.
  m.port = local.ice.defaultPort;
  if (mid) m.add("mid", *mid);
  m.add("ice-ufrag", local.ice.ufrag);
  m.add("ice-pwd", local.ice.pwd);
  m.add("fingerprint", local.fingerprint.sdpValue());
  m.add("setup", std::string(setupName(setup)));
  m.add("rtcp-mux");
  for (const auto& c : local.ice.candidates) m.add("candidate", c);
  // end-of-candidates follows the full list, since every candidate is already known when the
  // section is written.
  m.add("end-of-candidates");
  m.add("ssrc", std::to_string(local.ssrc) + " cname:" + local.cname);
}

bool bundled(const sdp::Session& s, const std::string& mid) {
  for (const auto& g : s.all("group")) {
    std::istringstream words(g);
    std::string w;
    // Only groups whose first word is BUNDLE count: with "BUNDLE 0 1", mid "1" is bundled, and any
    // other group semantics are ignored.
    if (!(words >> w) || w != "BUNDLE") continue;
    while (words >> w) {
      if (w == mid) return true;
    }
  }
  return false;
}

}  // namespace tesk::media::webrtc
