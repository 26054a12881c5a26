#pragma once
// Release versions: semantic versions with an optional leading "v" or "V".
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::app {

struct SemVer {
  // Numeric parts as digit texts without leading zeros, so no size limit applies to the comparison.
  std::vector<std::string> core;  // major, minor, patch
  std::vector<std::string> prerelease;
};

// The text without one leading "v" or "V".
std::string_view withoutVPrefix(std::string_view text);

// Accepts "1", "1.2", "1.2.3", each optionally with "-pre.release" and "+build" (dropped); missing parts are 0.
Result<SemVer> parseVersion(std::string_view text);

// Negative, zero or positive as a sorts before, equal to or after b (semantic version precedence).
int compareVersions(const SemVer& a, const SemVer& b);

}  // namespace tesk::app
