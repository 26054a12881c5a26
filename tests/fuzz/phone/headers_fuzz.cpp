// An INVITE's header section from outside: who calls (From, P-Asserted-Identity), whether it asks to be
// answered by itself (Call-Info, Alert-Info), the dialog an attended transfer replaces and the Refer-To
// built from it, and any Refer-To value. No crash, and what the phone writes reads back as it meant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phone/in_dialog.hpp"
#include "phone/incoming_rules.hpp"
#include "sip/parser.hpp"

namespace {

using namespace tesk;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "phone headers fuzz: %s\n", what);
  std::abort();
}

// The Refer-To of an attended transfer names the dialog to replace in its URI's Replaces header.
void checkAttendedReferTo(const phone::ReplacesTarget& target) {
  std::string referTo = phone::attendedReferTo(target);
  auto value = sip::NameAddr::parse(referTo);
  require(value.ok(), "attended Refer-To does not parse");
  int found = 0;
  for (const auto& [name, escaped] : value->uri.headers) {
    if (name != "Replaces") continue;
    ++found;
    std::string replaces = sip::unescape(escaped);
    // Blanks are written as "+", which the far end reads back as a blank too.
    for (auto& c : replaces) c = c == '+' ? ' ' : c;
    std::string expected = target.replaces;
    for (auto& c : expected) c = c == '+' ? ' ' : c;
    require(replaces == expected, "Replaces in the Refer-To names another dialog");
  }
  require(found == 1, "attended Refer-To without exactly one Replaces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = "INVITE sip:alice@example.com SIP/2.0\r\n";
  text.append(reinterpret_cast<const char*>(data), size);
  auto invite = sip::parse(text);
  if (!invite) return 0;

  (void)phone::callerOf(*invite);
  (void)phone::asksAutoAnswer(*invite);
  (void)phone::isWebrtcOffer(invite->body());

  for (bool outgoing : {false, true}) {
    auto target = phone::replacesTarget(*invite, &*invite, outgoing);
    if (target) checkAttendedReferTo(*target);
  }

  for (auto referTo : invite->headers().values("Refer-To")) {
    auto value = sip::NameAddr::parse(referTo);
    if (!value) continue;
    auto refer = phone::referRequest(sip::Uri::sip("bob", "example.com"), referTo, "sip:alice@example.com");
    // The dialog layer adds these before the REFER leaves.
    refer.setHeader("Via", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKfuzz");
    refer.setHeader("From", "<sip:alice@example.com>;tag=a");
    refer.setHeader("To", "<sip:bob@example.com>;tag=b");
    refer.setHeader("Call-ID", "fuzz");
    refer.setHeader("CSeq", "2 REFER");
    auto again = sip::parse(refer.str());
    require(again.ok(), "REFER with a received Refer-To does not parse");
    auto written = again->header("Refer-To");
    require(written && sip::NameAddr::parse(*written).ok(), "Refer-To does not survive a REFER");
  }
  return 0;
}
