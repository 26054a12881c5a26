/*
 * Builds the SIP URIs for dialling and for call pickup from the settings. An empty or unparseable
 * target and a missing pickup code become failures carrying texts for the user. The pickup URI
 * takes its host and port from the account domain, read by splitHostPort.
 */
#include "phone/target_uri.hpp"

#include "phone/dial_target.hpp"
#include "phone/server_address.hpp"

namespace tesk::phone {

Result<sip::Uri> targetURI(std::string_view dialled, const config::Settings& s) {
  std::string text = targetText(dialled, s);
  if (text.empty()) return fail(std::string(kEmptyNumber));
  auto uri = sip::Uri::parse(text);
  if (!uri) return fail(std::string(kInvalidTarget) + uri.error().text());
  return *uri;
}

Result<PickupTarget> pickupTarget(std::string_view extension, const config::Settings& s) {
  std::string ext = keepDialCharacters(extension);
  PickupTarget t;
  std::string code;
  // An empty extension uses the group code. Otherwise the direct prefix comes first: prefix "**"
  // with extension "201" gives "**201".
  if (ext.empty()) {
    code = s.Calls.PickupGroupCode;
    t.name = "Captura do grupo";
  } else {
    code = s.Calls.PickupDirectPrefix + ext;
    t.name = "Captura do ramal " + ext;
  }
  // A code equal to the extension means the direct prefix is empty, so the code would only dial
  // that extension.
  if (code.empty() || code == ext) return fail(std::string(kNoPickupCode));
  HostPort hp = splitHostPort(s.Account.Domain, 0);
  std::optional<uint16_t> port;
  // Port 0 (none written, or unusable) is left out of the URI, and the range check keeps the cast
  // exact.
  if (hp.port > 0 && hp.port <= 65535) port = static_cast<uint16_t>(hp.port);
  t.uri = sip::Uri::sip(code, hp.host, port);
  return t;
}

// A URI without a user part shows its host as the number.
std::string numberOf(const sip::Uri& uri) { return uri.user.empty() ? uri.host : uri.user; }

}  // namespace tesk::phone
