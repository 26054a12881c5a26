/*
 * Keeps a name-to-method table behind a shared mutex: bind takes it exclusively, while has and
 * call share it. call copies the method out before running it, so the lock is not held during the
 * call, and a later bind does not change a call already running.
 */
#include "app/platform/bound_methods.hpp"

#include <mutex>

#include "base/user_error_text.hpp"

namespace tesk::app {

std::string toJsonText(const Json& value) {
  // No indentation, non-ASCII characters kept as they are, invalid UTF-8 replaced.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void BoundMethods::bind(std::string fullName, BoundMethod method) {
  std::unique_lock lock(mu_);
  methods_[std::move(fullName)] = std::move(method);
}

void BoundMethods::bindService(std::string_view prefix,
                               std::initializer_list<std::pair<std::string_view, BoundMethod>> methods) {
  for (const auto& [name, method] : methods) {
    // A prefix "main.TeskService" and the name "AppInfo" give "main.TeskService.AppInfo".
    bind(std::string(prefix) + "." + std::string(name), method);
  }
}

bool BoundMethods::has(std::string_view fullName) const {
  std::shared_lock lock(mu_);
  return methods_.contains(std::string(fullName));
}

CallOutcome BoundMethods::call(std::string_view fullName, std::string_view argsJson) const {
  BoundMethod method;
  {
    std::shared_lock lock(mu_);
    auto it = methods_.find(std::string(fullName));
    if (it == methods_.end()) return {false, "unknown method " + std::string(fullName)};
    method = it->second;
  }
  Json args = Json::array();
  // Empty text and "null" both mean no arguments; "{}" or "3" is refused as not a list.
  if (!argsJson.empty()) {
    args = Json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return {false, "invalid arguments for " + std::string(fullName) + ": not JSON"};
    if (args.is_null()) args = Json::array();
    if (!args.is_array()) return {false, "invalid arguments for " + std::string(fullName) + ": not a list"};
  }
  try {
    Result<Json> result = method(args);
    // The pages show a method's error to the user: the lower layers' words arrive as Portuguese sentences.
    if (!result) return {false, userErrorText(result.error())};
    return {true, toJsonText(*result)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tesk::app
