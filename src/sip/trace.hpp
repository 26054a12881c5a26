#pragma once
// The process-wide SIP traffic switch: while on, the transports write every SIP message they send or receive
// to standard error, whole, with direction, transport and peer address. Off at start.
#include <string>
#include <string_view>

namespace tesk::sip {

void setTrace(bool on) noexcept;
bool traceEnabled() noexcept;

enum class Direction { Sent, Received };

// Called by the transports for every message; writes nothing while the switch is off. The message is written
// in one piece so that messages of several threads do not interleave.
void traceMessage(Direction direction, std::string_view transport, std::string_view peer,
                  std::string_view message);

// The text traceMessage writes; exposed for tests.
std::string formatTrace(Direction direction, std::string_view transport, std::string_view peer,
                        std::string_view message);

}  // namespace tesk::sip
