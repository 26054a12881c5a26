#pragma once
// Reading SIP messages from bytes: a whole datagram or a framed stream message, and framing on streams.
#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "sip/message.hpp"

namespace tesk::sip {

// Largest message accepted, header section and body together.
inline constexpr size_t kMaxMessageSize = 64 * 1024;

// Parses one message. Accepts folded header lines, LF-only line ends, blanks around the colon and leading
// CRLFs; takes the body from Content-Length (bytes past it are dropped, a shorter body fails) or, without
// one, the rest of the input. Then checks the message with validate(). Errors begin with "sip: ".
Result<Message> parse(std::string_view data);

// The checks a user agent needs before it trusts a message: Via, From, To, Call-ID and CSeq present and
// readable, CSeq's method equal to a request's method, Max-Forwards numeric, a supported SIP version.
Error validate(const Message& msg);

// Framing on a byte stream (TCP, TLS): where the next message starts and how long it is.
struct Frame {
  size_t skip = 0;         // keep-alive CRLFs before the message, to be dropped
  size_t length = 0;       // bytes of the message after them, headers and body
  bool complete = false;   // false: more bytes are needed (length is then 0)
};
// Looks at the start of a stream buffer. A message needs its blank line and Content-Length bytes of body (a
// missing Content-Length counts as 0). Fails when the header section or Content-Length cannot be right, or
// the message would exceed maxSize, after which the connection cannot be resynchronised.
Result<Frame> nextFrame(std::string_view buffer, size_t maxSize = kMaxMessageSize);

}  // namespace tesk::sip
