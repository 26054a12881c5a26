/*
 * Strips the audio library's " (n)" suffix from device names and renumbers names present at once,
 * so a stored choice finds its device again after the library's numbering shifts.
 */
#include "audio/device_names.hpp"

#include <algorithm>
#include <map>

namespace tesk::audio {

std::string_view baseDeviceName(std::string_view name) {
  // A name shorter than " (n)" cannot carry the suffix.
  if (name.size() < 4 || name.back() != ')') return name;
  auto open = name.rfind(" (");
  if (open == std::string_view::npos) return name;
  // The text between " (" and the closing ")": for "Headset (12)" open is 7 and digits is "12".
  auto digits = name.substr(open + 2, name.size() - open - 3);
  if (digits.empty() || digits.size() > 4 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return name;
  }
  // "(1)" is treated as part of the real name, since the library's numbers start at 2.
  if (digits == "1") return name;
  return name.substr(0, open);
}

std::vector<std::string> stableDeviceNames(const std::vector<std::string>& listed) {
  std::map<std::string_view, int> seen;
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const auto& name : listed) {
    auto base = baseDeviceName(name);
    // Counts per base name in list order: "Headset (3)" then "Headset" become "Headset" and
    // "Headset (2)".
    int n = ++seen[base];
    out.push_back(n == 1 ? std::string(base) : std::string(base) + " (" + std::to_string(n) + ")");
  }
  return out;
}

std::optional<std::size_t> findDevice(std::string_view stored, const std::vector<std::string>& listed) {
  auto stable = stableDeviceNames(listed);
  // Stable names win over the names the library gives now.
  for (const auto& names : {stable, listed}) {
    auto it = std::find(names.begin(), names.end(), stored);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  }
  auto base = baseDeviceName(stored);
  auto it = std::find(stable.begin(), stable.end(), base);
  // This fallback applies only when the stored name carried a number.
  if (base != stored && it != stable.end()) return static_cast<std::size_t>(it - stable.begin());
  return std::nullopt;
}

}  // namespace tesk::audio
