#pragma once
// The release manifest: its JSON form, the limits a manifest must keep, and the artifact for this system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::app {

inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
inline constexpr std::uint64_t kMaxReleaseBytes = 512ull << 20;

struct Artifact {
  std::string url;
  std::string filename;
  std::string filetype;
  std::optional<std::uint64_t> size;
  std::string platform;
  std::string arch;
  std::string digestAlgo;
  std::string digest;  // Base64
  std::string signatureAlgo;
  std::string signature;  // Base64
};

struct Manifest {
  std::int64_t schemaVersion = 0;
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::string publishedAt;
  std::vector<Artifact> artifacts;
};

// Parses and checks a manifest: one JSON object, known keys of the right types and sizes, a "version",
// and no "schemaVersion" above 1. Unknown keys are ignored; null counts as absent.
Result<Manifest> parseManifest(std::string_view body);

// The platform and architecture names this build answers to ("linux"; "amd64", "x86_64", "x64" on x86-64).
struct SystemNames {
  std::vector<std::string> platforms;
  std::vector<std::string> archs;
};
const SystemNames& thisSystem();

// The first artifact whose platform and architecture are empty or name this system (any letter case).
const Artifact* chooseArtifact(const Manifest& manifest, const SystemNames& system = thisSystem());

}  // namespace tesk::app
