#pragma once
// Cuts a byte stream (TCP, TLS) into SIP messages and tells the double-CRLF keep-alive ping
// (RFC 5626) from the single-CRLF answer, which is dropped.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sip/parser.hpp"

namespace tesk::sip {

class StreamFramer {
 public:
  struct Item {
    enum class Kind { Message, Ping } kind = Kind::Message;
    std::string message;
  };

  void feed(std::string_view bytes) { buf_.append(bytes); }

  // The next complete item; nothing while more bytes are needed; an error when the stream can no longer
  // be framed (the connection must then be dropped).
  Result<std::optional<Item>> next();

 private:
  std::string buf_;
};

}  // namespace tesk::sip
