#pragma once
// Starting a thread without exceptions: a process out of threads (a per-user limit, no memory for a stack)
// gets an error value it can turn into the refusal of one request.
#include <functional>
#include <thread>

#include "base/error.hpp"

namespace tesk {

using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;

// Starts fn on a new thread; "cannot start a thread: ..." when the system refuses one.
Result<std::thread> startThread(std::function<void()> fn);

}  // namespace tesk
