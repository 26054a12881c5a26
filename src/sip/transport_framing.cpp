#include "sip/transport_framing.hpp"

namespace tesk::sip {

Result<std::optional<StreamFramer::Item>> StreamFramer::next() {
  auto frame = nextFrame(buf_);
  if (!frame) return frame.error();
  if (frame->skip > 0) {
    std::string_view lineEnds = std::string_view(buf_).substr(0, frame->skip);
    if (auto ping = lineEnds.find("\r\n\r\n"); ping != std::string_view::npos) {
      buf_.erase(0, ping + 4);
      return std::optional<Item>(Item{Item::Kind::Ping, {}});
    }
    // Line ends with nothing after them yet may still grow into a ping, even when a read ended inside a
    // CRLF; only the last three can be part of one.
    if (buf_.find_first_not_of("\r\n") == std::string::npos) {
      if (buf_.size() > 3) buf_.erase(0, buf_.size() - 3);
      return std::optional<Item>();
    }
    buf_.erase(0, frame->skip);
    return next();
  }
  if (!frame->complete) return std::optional<Item>();
  Item item{Item::Kind::Message, buf_.substr(0, frame->length)};
  buf_.erase(0, frame->length);
  return std::optional<Item>(std::move(item));
}

}  // namespace tesk::sip
