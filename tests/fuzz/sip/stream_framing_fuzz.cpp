// A TCP or TLS byte stream cut into SIP messages and keep-alive pings. The first byte picks the size of the
// pieces the rest arrives in: however the stream is cut, the framer gives the same items, each a part of
// the stream, and never loops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sip/transport_framing.hpp"

namespace {

using tesk::sip::StreamFramer;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "stream framing fuzz: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<StreamFramer::Item> items;
  bool failed = false;
};

// Feeds the stream in pieces of `piece` bytes, taking every ready item after each piece.
Outcome frame(std::string_view stream, std::size_t piece) {
  Outcome out;
  StreamFramer framer;
  for (std::size_t at = 0; at < stream.size() && !out.failed; at += piece) {
    framer.feed(stream.substr(at, piece));
    // Each item takes at least one byte (a ping four), so more rounds than bytes means a loop.
    for (std::size_t rounds = 0;; ++rounds) {
      require(rounds <= stream.size(), "framer keeps giving items");
      auto next = framer.next();
      if (!next) {
        out.failed = true;
        break;
      }
      if (!*next) break;
      out.items.push_back(std::move(**next));
    }
  }
  return out;
}

bool sameItems(const Outcome& a, const Outcome& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (a.items[i].kind != b.items[i].kind || a.items[i].message != b.items[i].message) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = frame(stream, stream.size() + 1);
  std::size_t framed = 0;
  for (const auto& item : whole.items) {
    if (item.kind == StreamFramer::Item::Kind::Message) {
      require(!item.message.empty(), "empty message framed");
      require(stream.find(item.message) != std::string_view::npos, "framed message is not part of the stream");
    }
    framed += item.message.size();
  }
  require(framed <= stream.size(), "framed more bytes than arrived");

  Outcome pieces = frame(stream, piece);
  if (!whole.failed && !pieces.failed) require(sameItems(whole, pieces), "items depend on how the stream is cut");
  return 0;
}
