#pragma once
// How long a failed registration waits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::phone {

inline constexpr std::chrono::seconds retryBase{3};
inline constexpr std::chrono::seconds udpRefreshCap{30};

struct RegistrationTiming {
  std::chrono::seconds expiry;        // asked of the server
  std::chrono::milliseconds refresh;  // the longest wait between refreshes, whatever the server grants
};
// At least 60 s of expiry, refreshed at half of it, and over UDP at least every 30 s (NAT bindings).
RegistrationTiming registrationTiming(std::string_view transport, int64_t registerExpires);

// The wait until the next refresh: the fixed one, brought forward to half the lifetime the server granted
// when that is shorter, so the binding never lapses (RFC 3261 10.2.4); never under a second.
std::chrono::milliseconds refreshInterval(std::chrono::milliseconds fixed, std::chrono::seconds granted);

std::chrono::seconds retryDelay(int64_t failures, const Error& err);
// The same, but never shorter than the server's Retry-After.
std::chrono::seconds retryDelay(int64_t failures, const Error& err, std::optional<std::chrono::seconds> retryAfter);

}  // namespace tesk::phone
