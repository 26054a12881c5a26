#pragma once
// The process-wide SIP traffic switch: while on, the transports write every SIP message they send or receive
// to standard error, whole, with direction, transport and peer address. Off at start.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesk::sip {

void setTrace(bool on) noexcept;
bool traceEnabled() noexcept;

enum class Direction { Sent, Received };

// Called by the transports for every message; writes nothing while the switch is off. Never waits for the
// output: the text joins standard error's bounded queue (base/stderr_queue.hpp), shared with the log, so a
// slow or blocked standard error cannot stall the network.
void traceMessage(Direction direction, std::string_view transport, std::string_view peer,
                  std::string_view message);

// The text traceMessage writes, SDES keys masked; exposed for tests.
std::string formatTrace(Direction direction, std::string_view transport, std::string_view peer,
                        std::string_view message);

// The message with the key material of every "a=crypto" line's inline key replaced; the crypto suite, the
// key's lifetime and MKI and the session parameters stay.
std::string maskSdesKeys(std::string_view message);

// Waits until everything queued has been written, at most `limit`; false when the output did not take it in
// time.
bool flushTrace(std::chrono::milliseconds limit);

// How many texts (trace messages and log records) were dropped because the queue was full.
uint64_t traceDropped();

}  // namespace tesk::sip
