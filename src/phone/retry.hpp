#pragma once
// How long a failed registration waits, and how its cause is told to the user.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace tesk::phone {

inline constexpr std::chrono::seconds retryBase{3};

std::chrono::seconds retryDelay(int64_t failures, const Error& err);
std::string friendlyErr(const Error& err);

}  // namespace tesk::phone
