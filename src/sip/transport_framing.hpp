#pragma once
// Cuts a byte stream (TCP, TLS) into SIP messages by their Content-Length, and recognises the
// double-CRLF keep-alive ping.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::sip {

class StreamFramer {
 public:
  static constexpr std::size_t kMaxMessage = 256 * 1024;

  struct Item {
    enum class Kind { Message, Ping } kind = Kind::Message;
    std::string message;
  };

  void feed(std::string_view bytes) { buf_.append(bytes); }

  // The next complete item; nothing while more bytes are needed; an error when the stream can no longer
  // be framed (the connection must then be dropped).
  Result<std::optional<Item>> next();

  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// The value of the Content-Length header (or its compact form "l") in a message head; nothing when absent,
// an error when it is not a number or given twice with different values.
Result<std::optional<std::size_t>> contentLength(std::string_view head);

}  // namespace tesk::sip
