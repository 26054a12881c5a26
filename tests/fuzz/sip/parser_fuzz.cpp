// Whatever the bytes: no crash, no read past the input, and what the parser accepts it can write and read
// again to the same text. Also drives the stream framing, the typed header views, the digest reader and the
// reading of multipart bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip/digest.hpp"
#include "sip/parser.hpp"
#include "sip/session_body.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto frame = tesk::sip::nextFrame(input);
  if (frame && frame->complete) check(frame->skip + frame->length <= input.size());

  auto msg = tesk::sip::parse(input);
  if (msg) {
    std::string text = msg->str();
    auto again = tesk::sip::parse(text);
    check(again.ok());
    check(again->str() == text);
    auto framed = tesk::sip::nextFrame(text);
    check(framed && framed->complete && framed->skip == 0 && framed->length == text.size());
    (void)msg->contacts();
    (void)msg->intHeader("Expires");
    for (auto v : msg->headers().values("Route")) (void)tesk::sip::NameAddr::parse(v);
    (void)tesk::sip::sessionBody(*msg);
  }
  // The same bytes as the body of a multipart message, whose delimiters a corpus message rarely hits.
  {
    tesk::sip::Message m = tesk::sip::Message::response(200, "OK");
    m.setBody(std::string(input), "multipart/mixed;boundary=\"b\"");
    if (auto b = tesk::sip::sessionBody(m)) check(b->sdp.size() <= input.size());
  }
  // The same bytes as a challenge and as a URI.
  if (auto ch = tesk::sip::Challenge::parse(input)) {
    (void)tesk::sip::authorize(*ch, {"REGISTER", "sip:example.com", "alice", "secret", "c", 1});
  }
  if (auto uri = tesk::sip::Uri::parse(input)) {
    auto again = tesk::sip::Uri::parse(uri->str());
    check(again.ok() && again->str() == uri->str());
  }
  return 0;
}
