/*
 * Parses and orders semantic versions. parseVersion strips one leading v, checks and drops build
 * metadata after '+', and splits pre-release identifiers after the first '-'. It keeps up to three
 * core numbers, padding missing ones with "0", and stores every numeric part without leading
 * zeros. compareVersions orders numbers by length and then by digits, so numbers of any size
 * compare correctly, and then applies pre-release precedence.
 */
#include "app/update/version.hpp"

#include <algorithm>

namespace tesk::app {

namespace {

bool allDigits(std::string_view s) {
  // An empty text is not a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifierChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string normalNumber(std::string_view digits) {
  // Leading zeros are dropped: "007" becomes "7", and "000" becomes "0".
  auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

int compareNumbers(const std::string& a, const std::string& b) {
  // This only works for texts without leading zeros. The shorter number is then the smaller, so
  // "9" sorts before "10", and numbers of equal length compare digit by digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    // Every separator yields a part, so empty parts appear: "1..2" gives "1", "", "2", and ""
    // gives a single empty part. Callers reject the empty parts.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view withoutVPrefix(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

Result<SemVer> parseVersion(std::string_view text) {
  const std::string bad = "invalid version \"" + std::string(text.substr(0, 64)) + "\"";
  std::string_view rest = withoutVPrefix(text);
  if (rest.empty() || rest.size() > 64) return fail(bad);
  // Build metadata is checked but not kept, so "1.0+a" and "1.0+b" parse as equal.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifierChars(id)) return fail(bad);
    }
    rest = rest.substr(0, plus);
  }
  SemVer v;
  // Only the first '-' before the '+' starts the pre-release, and later hyphens belong to
  // identifiers. For example, "1.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifierChars(id)) return fail(bad);
      v.prerelease.push_back(allDigits(id) ? normalNumber(id) : std::string(id));
    }
    rest = rest.substr(0, dash);
  }
  auto parts = split(rest, '.');
  // More than three core parts fail, and fewer are padded, so "1.2" becomes 1.2.0.
  if (parts.size() > 3) return fail(bad);
  for (auto p : parts) {
    if (!allDigits(p)) return fail(bad);
    v.core.push_back(normalNumber(p));
  }
  v.core.resize(3, "0");
  return v;
}

int compareVersions(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compareNumbers(a.core[i], b.core[i])) return c;
  }
  // A pre-release sorts before the release itself.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // When exactly one side lacks a pre-release, that side is greater, giving 1 - 0 = 1 for a
    // release against its own pre-release. When both lack one, the result is 0.
    return static_cast<int>(a.prerelease.empty()) - static_cast<int>(b.prerelease.empty());
  }
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xNum = allDigits(x), yNum = allDigits(y);
    // Numeric identifiers compare by value and sort before alphanumeric ones, which compare as
    // text. For example, rc.2 sorts before rc.10, and 1 sorts before alpha.
    int c = xNum && yNum ? compareNumbers(x, y) : xNum != yNum ? (xNum ? -1 : 1) : x.compare(y);
    if (c) return c < 0 ? -1 : 1;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  // When the shared identifiers are equal, the longer list is greater, so alpha sorts before
  // alpha.1.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace tesk::app
