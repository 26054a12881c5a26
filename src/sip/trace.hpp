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
// output: the text joins a bounded queue that a thread of its own writes out, each message in one piece. A
// slow or blocked standard error therefore cannot stall the network; while the queue is full, messages are
// dropped and counted, and the count is written where the gap is.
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

// How many messages were dropped because the queue was full.
uint64_t traceDropped();

}  // namespace tesk::sip
