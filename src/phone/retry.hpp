#pragma once
// How long a failed registration waits, and how its cause is told to the user.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::phone {

inline constexpr std::chrono::seconds retryBase{3};
inline constexpr std::chrono::seconds udpRefreshCap{30};

struct RegistrationTiming {
  std::chrono::seconds expiry;        // asked of the server
  std::chrono::milliseconds refresh;  // fixed up front, whatever expiry the server grants
};
// At least 60 s of expiry, refreshed at half of it, and over UDP at least every 30 s (NAT bindings).
RegistrationTiming registrationTiming(std::string_view transport, int64_t registerExpires);

std::chrono::seconds retryDelay(int64_t failures, const Error& err);
std::string friendlyErr(const Error& err);

}  // namespace tesk::phone
