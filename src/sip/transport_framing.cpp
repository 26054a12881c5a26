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
    // Line ends with nothing after them yet may still grow into a ping.
    if (frame->skip == buf_.size()) return std::optional<Item>();
    buf_.erase(0, frame->skip);
    return next();
  }
  if (!frame->complete) return std::optional<Item>();
  Item item{Item::Kind::Message, buf_.substr(0, frame->length)};
  buf_.erase(0, frame->length);
  return std::optional<Item>(std::move(item));
}

}  // namespace tesk::sip
