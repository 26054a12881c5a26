#pragma once
// Releases an object on the process's one clean-up thread: for an owner that cannot be destroyed on the
// thread that lets it go last (a thread that its own destructor would have to join).
#include <functional>

#include "base/error.hpp"

namespace tesk {

// Runs release on the clean-up thread, in order; an error when that thread cannot be started.
Error releaseElsewhere(std::function<void()> release);

}  // namespace tesk
