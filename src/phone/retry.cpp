/*
 * Computes registration waits: a capped backoff after failures, stretched to a server's
 * Retry-After, and the expiry and refresh interval asked for a REGISTER.
 */
#include "phone/retry.hpp"

#include <algorithm>


namespace tesk::phone {

namespace {
bool isAuthFailure(const Error& err) {
  const int status = err.sipStatus();
  return status == 401 || status == 403 || status == 407;
}
}  // namespace

std::chrono::seconds retryDelay(int64_t failures, const Error& err) {
  constexpr std::chrono::seconds cap{60};
  if (isAuthFailure(err)) return cap;  // a wrong password will not fix itself quickly
  // Failure 1 waits retryBase and each further one doubles it, with at most five doublings: 3, 6,
  // 12, 24, 48 s, then the 60 s cap.
  int64_t doublings = std::clamp<int64_t>(failures - 1, 0, 5);
  return std::min(cap, retryBase * (int64_t{1} << doublings));
}

std::chrono::seconds retryDelay(int64_t failures, const Error& err, std::optional<std::chrono::seconds> retryAfter) {
  return std::max(retryDelay(failures, err), retryAfter.value_or(std::chrono::seconds(0)));
}

std::chrono::milliseconds refreshInterval(std::chrono::milliseconds fixed, std::chrono::seconds granted) {
  constexpr std::chrono::milliseconds floor{1000};
  // For example, a fixed 30 s with a granted 40 s gives 20 s, and a granted 0 s gives the 1 s
  // floor.
  return std::max(floor, std::min<std::chrono::milliseconds>(fixed, std::chrono::milliseconds(granted) / 2));
}

RegistrationTiming registrationTiming(std::string_view transport, int64_t registerExpires) {
  RegistrationTiming t;
  t.expiry = std::chrono::seconds(std::max<int64_t>(registerExpires, 60));
  t.refresh = std::chrono::duration_cast<std::chrono::milliseconds>(t.expiry) / 2;
  if (transport == "udp") t.refresh = std::min<std::chrono::milliseconds>(t.refresh, udpRefreshCap);
  return t;
}

}  // namespace tesk::phone
