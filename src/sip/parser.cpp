/*
 * Reads SIP messages from raw bytes. parse() skips leading keep-alive line ends, turns the start
 * line into a request or a response, and collects header lines into the message's header list,
 * joining folded lines to the previous header. It then cuts the body by Content-Length and runs
 * validate(). nextFrame() does lighter work for byte streams: it finds the end of the header
 * section, scans it only for Content-Length, and reports bytes to skip and message length without
 * building a Message. Both paths share the line helpers and parseContentLength, so Content-Length
 * follows the same rules in each.
 */
#include "sip/parser.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace tesk::sip {
namespace {

Error bad(std::string_view what) { return fail("sip: " + std::string(what)); }

// Keep-alive line ends that may precede a message (RFC 3261 7.5, RFC 5626 3.5.1).
size_t leadingLineEnds(std::string_view data) noexcept {
  size_t i = 0;
  while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;
  return i;
}

// Where the header section that starts at `from` ends: just past its blank line, or npos. Accepts CRLF and LF
// line ends, also mixed.
size_t headerEnd(std::string_view data, size_t from) noexcept {
  // Each '\n' is tested for a following "\n" or "\r\n". For "A\r\n\r\nB" the '\n' at index 2 is
  // followed by "\r\n", so the result is 5, the index of B. A buffer ending in "\r\n\r" gives npos
  // until its last LF arrives.
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Splits off the next line (without its CR LF), advancing pos past the line end.
std::string_view nextLine(std::string_view data, size_t& pos) noexcept {
  size_t nl = data.find('\n', pos);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  std::string_view line = data.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a final '\n' the rest of the data is the line and pos becomes data.size(), which ends
  // the callers' loops.
  pos = nl == std::string_view::npos ? data.size() : nl + 1;
  return line;
}

Result<size_t> parseContentLength(std::string_view value) {
  value = trim(value);
  size_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Nine digits at most keeps the value below one billion. The empty check also catches a value of
  // only blanks. from_chars takes no sign for an unsigned type, and the end check refuses trailing
  // text such as "12a".
  if (value.empty() || value.size() > 9 || ec != std::errc() || end != value.data() + value.size()) {
    return bad("invalid Content-Length");
  }
  return n;
}

Error parseStartLine(std::string_view line, Message& msg) {
  if (line.empty()) return bad("empty start line");
  if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0' || c == '\r'; })) {
    return bad("invalid character in start line");
  }
  if (line.size() >= 4 && iequals(line.substr(0, 4), "SIP/")) {
    // Status-Line: SIP-Version SP Status-Code SP Reason-Phrase
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad("invalid status line");
    if (!iequals(line.substr(0, sp1), "SIP/2.0")) return bad("unsupported SIP version");
    // A line too short for three digits gives a shorter view, which fails the size test.
    std::string_view code = line.substr(sp1 + 1, 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        code[0] < '1' || code[0] > '6') {
      return bad("invalid status code");
    }
    // The checks above guarantee sp1 + 4 is within the line. "SIP/2.0 200" gives sp1 = 7 and an
    // empty `after`, so the reason phrase may be missing.
    std::string_view after = line.substr(sp1 + 4);
    if (!after.empty() && after.front() != ' ') return bad("invalid status line");
    // "486" gives 4*100 + 8*10 + 6 = 486.
    int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    msg = Message::response(status, std::string(trim(after)));
    return {};
  }
  // Request-Line: Method SP Request-URI SP SIP-Version, single blanks.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The first and last blanks frame the URI. An extra blank lands inside uriText and is refused
  // below, and sp2 == sp1 means there was only one blank.
  if (sp1 == std::string_view::npos || sp2 == sp1) return bad("invalid request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view uriText = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) {
    return bad("invalid request method");
  }
  if (uriText.empty() || std::any_of(uriText.begin(), uriText.end(), text::isBlank)) {
    return bad("invalid Request-URI");
  }
  if (!iequals(version, "SIP/2.0")) return bad("unsupported SIP version");
  auto uri = Uri::parse(uriText);
  if (!uri) return uri.error().wrap("sip: invalid Request-URI");
  msg = Message::request(std::string(method), std::move(uri.value()));
  return {};
}

}  // namespace

Result<Message> parse(std::string_view data) {
  if (data.size() > kMaxMessageSize) return bad("message too large");
  size_t pos = leadingLineEnds(data);
  // Input made only of CR and LF bytes counts as empty.
  if (pos == data.size()) return bad("empty message");

  Message msg;
  if (auto e = parseStartLine(nextLine(data, pos), msg)) return e;

  // Headers are appended in arrival order, and duplicates are kept.
  auto& items = msg.headers().items();
  bool ended = false;
  while (pos < data.size()) {
    std::string_view line = nextLine(data, pos);
    // `ended` tells a blank line apart from data that simply ran out.
    if (line.empty()) {
      ended = true;
      break;
    }
    // A CR left after nextLine stripped the final one is a bare CR inside the line.
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return bad("invalid character in header");
    }
    if (text::isBlank(line.front())) {
      // A folded line continues the previous header's value.
      if (items.empty()) return bad("continuation line before the first header");
      std::string_view more = trim(line);
      if (!more.empty()) {
        auto& value = items.back().value;
        // Folded pieces are joined with one space, and blank-only continuations add nothing.
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad("header line without a colon");
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && text::isBlank(name.back())) name.remove_suffix(1);
    if (!isToken(name)) {
      // The error quotes the name as received, before its trailing blanks were removed.
      return bad("invalid header name \"" + std::string(line.substr(0, colon)) + "\"");
    }
    // The Content-Length search below compares stored names with ==, so it sees them as
    // canonicalName returned them.
    items.push_back({canonicalName(name), std::string(trim(line.substr(colon + 1)))});
  }
  // A datagram that ends right after its last header line is read as having no body.
  std::string_view rest = ended ? data.substr(pos) : std::string_view{};

  std::optional<size_t> contentLength;
  for (const auto& h : items) {
    if (h.name != "Content-Length") continue;
    auto n = parseContentLength(h.value);
    if (!n) return n.error();
    // Repeated Content-Length headers are accepted only when they agree.
    if (contentLength && *contentLength != *n) return bad("conflicting Content-Length headers");
    contentLength = *n;
  }
  if (contentLength) {
    if (*contentLength > rest.size()) return bad("body shorter than Content-Length");
    rest = rest.substr(0, *contentLength);
  }
  // Without Content-Length the whole rest of the input becomes the body.
  msg.setBody(std::string(rest));

  if (auto e = validate(msg)) return e;
  return msg;
}

Error validate(const Message& msg) {
  // Responses travel back along every Via, so all of them must be readable.
  auto vias = msg.headers().values("Via");
  if (vias.empty()) return bad("missing Via header");
  for (std::string_view v : vias) {
    if (auto via = Via::parse(v); !via) return via.error().wrap("sip");
  }
  for (std::string_view name : {"From", "To"}) {
    auto v = msg.headers().first(name);
    if (!v) return bad("missing " + std::string(name) + " header");
    auto na = NameAddr::parse(*v);
    if (!na) return na.error().wrap("sip: invalid " + std::string(name) + " header");
    // A "*" address is refused in From and To.
    if (na->wildcard) return bad("invalid " + std::string(name) + " header");
  }
  if (trim(msg.callId()).empty()) return bad("missing Call-ID header");
  auto cseq = msg.cseq();
  if (!cseq) return cseq.error().wrap("sip");
  // Only requests carry a method to compare, so the CSeq method check is skipped for responses.
  if (msg.isRequest() && cseq->method != msg.method()) return bad("CSeq method differs from the request method");
  if (msg.hasHeader("Max-Forwards")) {
    auto mf = msg.intHeader("Max-Forwards");
    // Max-Forwards is optional, but when present it must read as a number no larger than 255.
    if (!mf || *mf > 255) return bad("invalid Max-Forwards header");
  }
  return {};
}

Result<Frame> nextFrame(std::string_view buffer, size_t maxSize) {
  Frame frame;
  frame.skip = leadingLineEnds(buffer);
  // A lone CR may be the first half of a CRLF keep-alive.
  if (frame.skip > 0 && buffer[frame.skip - 1] == '\r' && frame.skip == buffer.size()) --frame.skip;
  size_t end = headerEnd(buffer, frame.skip);
  if (end == std::string_view::npos) {
    // A header section with no blank line yet may not grow past maxSize.
    if (buffer.size() - frame.skip > maxSize) return bad("header section too large");
    return frame;
  }
  size_t headerLength = end - frame.skip;
  if (headerLength > maxSize) return bad("header section too large");

  size_t contentLength = 0;
  bool seen = false;
  std::string_view head = buffer.substr(frame.skip, headerLength);
  size_t pos = 0;
  // The start line is passed over, so nothing in it is read as a header.
  nextLine(head, pos);  // the start line
  while (pos < head.size()) {
    std::string_view line = nextLine(head, pos);
    size_t colon = line.find(':');
    // Lines without a colon, blank lines and folded lines are passed over; parse() checks them
    // properly later.
    if (colon == std::string_view::npos || line.empty() || text::isBlank(line.front())) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && text::isBlank(name.back())) name.remove_suffix(1);
    // Names here are raw text, so they are compared with sameHeader rather than exact text.
    if (!sameHeader(name, "Content-Length")) continue;
    auto n = parseContentLength(line.substr(colon + 1));
    if (!n) return n.error();
    if (seen && *n != contentLength) return bad("conflicting Content-Length headers");
    contentLength = *n;
    seen = true;
  }
  // No underflow is possible, since headerLength <= maxSize was checked above. With maxSize 65536
  // and a 500-byte header, the body may be up to 65036 bytes.
  if (contentLength > maxSize - headerLength) return bad("message too large");
  // While the body is not all buffered, the frame stays incomplete with length 0, though skip may
  // still be set.
  if (buffer.size() - end < contentLength) return frame;
  frame.length = headerLength + contentLength;
  frame.complete = true;
  return frame;
}

}  // namespace tesk::sip
