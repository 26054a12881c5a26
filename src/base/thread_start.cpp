/*
 * Wraps std::thread construction, turning the system_error it throws into an Error value.
 */
#include "base/thread_start.hpp"

#include <system_error>

namespace tesk {

Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace tesk
