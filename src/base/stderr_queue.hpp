#pragma once
// Standard error written without waiting: the log and the SIP trace hand their texts to a bounded queue
// that a thread of its own writes out, each text in one piece and in the order given. A slow or blocked
// output (a pipe nobody reads) therefore never stalls the thread that logs; while the queue is full,
// texts are dropped and counted, and the count is written where the gap is.
#include <chrono>
#include <cstdint>
#include <string>

namespace tesk {

void writeToStderr(std::string text);

// Waits until everything queued has been written, at most `limit`; false when the output did not take it in
// time.
bool flushStderr(std::chrono::milliseconds limit);

// How many texts were dropped because the queue was full.
uint64_t stderrDropped();

}  // namespace tesk
