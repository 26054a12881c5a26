// Feeds arbitrary bytes to the settings reader both as a settings file and as a patch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/json.hpp"
#include "config/lenient_text.hpp"
#include "config/patch.hpp"
#include "config/settings.hpp"

namespace {

using namespace tesk::config;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "settings fuzz: %s\n", what);
  std::abort();
}

// Whatever a record holds, it is written as valid JSON that reads back as the same record.
void requireRoundTrip(const Settings& s) {
  std::string written = ToJSON(s);
  require(Document::accept(written), "written record is not valid JSON");
  auto back = FromJSON(written);
  require(back.ok() && *back == s, "written record does not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Settings defaults = Defaults();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Settings fromFile = defaults;
  tesk::Error err = DecodeJSON(text, fromFile);
  // Bad UTF-8 and lone surrogates are read as U+FFFD, so only what stays malformed after that is an error.
  if (!Document::accept(lenientJsonText(text))) {
    require(static_cast<bool>(err), "malformed text decoded without an error");
    require(fromFile == defaults, "malformed text changed the defaults");
  }
  requireRoundTrip(fromFile);

  auto patched = applyPatch(fromFile, text);
  if (patched.ok()) requireRoundTrip(*patched);

  Settings raw = defaults;
  raw.Account.DisplayName.assign(text);  // not necessarily UTF-8
  require(Document::accept(ToJSON(raw)), "arbitrary text written as invalid JSON");
  return 0;
}
