#pragma once
// Children of this program get only the descriptors meant for them: sockets made by Asio and other
// libraries are not close-on-exec, and a listening SIP port inherited by a child stays bound.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesk {

// Marks every descriptor from 3 up close-on-exec. Async-signal-safe: for the child side of a fork,
// before exec; descriptors the child must keep are cleared of the mark afterwards.
void closeInheritedOnExec();

// Starts the program (searched in PATH) with the arguments as a process of its own that this one
// never waits for, with standard input from /dev/null and no descriptor above 2. An error when it
// could not be started.
Error startDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tesk
