/*
 * Holds the default User-Agent text behind one mutex, starting as kProductName, and picks the
 * header value for an account's setting from it.
 */
#include "phone/user_agent.hpp"

#include <mutex>

#include "base/text.hpp"

namespace tesk::phone {

namespace {
std::mutex mu;
std::string& defaultText() {
  static std::string text(kProductName);
  return text;
}
}  // namespace

void setDefaultUserAgent(std::string text) {
  std::lock_guard lk(mu);
  defaultText() = std::move(text);
}

std::string defaultUserAgent() {
  std::lock_guard lk(mu);
  return defaultText();
}

std::string userAgentHeader(std::string_view setting) {
  setting = text::trim(setting);
  // A setting that trims to empty or to exactly kProductName yields the current default; any other
  // trimmed text is sent as it stands.
  if (setting.empty() || setting == kProductName) return defaultUserAgent();
  return std::string(setting);
}

}  // namespace tesk::phone
