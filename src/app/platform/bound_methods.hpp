#pragma once
// Methods of the service objects that the pages call by full name ("main.TeskService.AppInfo") with
// their positional arguments as a JSON array; results and failures travel back as text.
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tesk::app {

using Json = nlohmann::ordered_json;

// A bound method gets the argument array (possibly shorter than it expects) and returns its result;
// a method without a result returns null.
using BoundMethod = std::function<Result<Json>(const Json& args)>;

// What a call produced: the result as JSON text, or the error text.
struct CallOutcome {
  bool ok = false;
  std::string text;

  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

// JSON text for the pages; invalid UTF-8 in strings is replaced rather than failing the whole value.
std::string toJsonText(const Json& value);

class BoundMethods {
 public:
  // Registers a method under its full name; binding a name again replaces the method.
  void bind(std::string fullName, BoundMethod method);
  // Registers each method of a service as "<prefix>.<name>".
  void bindService(std::string_view prefix,
                   std::initializer_list<std::pair<std::string_view, BoundMethod>> methods);
  bool has(std::string_view fullName) const;

  // Decodes the argument text, runs the method on the calling thread and encodes what it returned.
  // Nothing escapes: unknown names, malformed arguments and a throwing method all become error texts.
  CallOutcome call(std::string_view fullName, std::string_view argsJson) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, BoundMethod> methods_;
};

// The answer of a method that returns nothing.
inline Result<Json> none() { return Json(nullptr); }

// The argument at position i converted to T; a missing argument or null gives T's empty value.
template <typename T>
Result<T> argAt(const Json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return T{};
  try {
    return args[i].get<T>();
  } catch (const std::exception& e) {
    return fail("argument " + std::to_string(i + 1) + ": " + e.what());
  }
}

}  // namespace tesk::app
