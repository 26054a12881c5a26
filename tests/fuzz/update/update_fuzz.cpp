// What an update server sends: the manifest, the addresses in it and in redirects, and version texts.
// The first byte picks the reader; whatever the rest is, an error or a value that writes and reads back
// the same, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update/manifest.hpp"
#include "app/update/url.hpp"
#include "app/update/version.hpp"

namespace {

using namespace tesk::app;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "update fuzz: %s\n", what);
  std::abort();
}

void url(std::string_view text) {
  auto parsed = parseUrl(text);
  if (!parsed) return;
  require(parsed->scheme == "http" || parsed->scheme == "https", "address with another scheme");
  require(!parsed->target.empty() && parsed->target[0] == '/', "address without a path");
  auto again = parseUrl(parsed->text());
  require(again && again->text() == parsed->text(), "written address reads back differently");
  // The same text as a redirect from a fixed address.
  static const Url base = *parseUrl("https://updates.example.com/stable/manifest.json");
  if (auto moved = resolveLocation(base, text)) require(parseUrl(moved->text()).ok(), "redirect target unreadable");
}

void version(std::string_view text) {
  auto parsed = parseVersion(text);
  if (!parsed) return;
  require(parsed->core.size() == 3, "version without major, minor and patch");
  require(compareVersions(*parsed, *parsed) == 0, "version differs from itself");
  static const SemVer release = *parseVersion("2.0.6");
  int ab = compareVersions(*parsed, release), ba = compareVersions(release, *parsed);
  require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "version order is not antisymmetric");
}

void manifest(std::string_view text) {
  auto parsed = parseManifest(text);
  if (!parsed) return;
  (void)parseVersion(withoutVPrefix(parsed->version));
  if (const Artifact* chosen = chooseArtifact(*parsed)) {
    require(chosen >= parsed->artifacts.data() && chosen < parsed->artifacts.data() + parsed->artifacts.size(),
            "chosen artifact is not in the manifest");
    url(chosen->url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: manifest(text); break;
    case 1: url(text); break;
    default: version(text); break;
  }
  return 0;
}
