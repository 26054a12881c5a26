/*
 * Turns SDP text into a Session tree and back. parse walks the text line by line, sending each
 * typed line either to the session or to the media description last opened by an m= line, with
 * helpers splitting fields and numbers; line types it does not model are dropped. write emits the
 * session lines in a fixed order, then each media description with its own connection, bandwidths
 * and attributes.
 */
#include "media/sdp.hpp"

#include <charconv>

namespace tesk::media::sdp {
namespace {

// Splits on spaces only and skips runs of them, so "a  b " gives {"a", "b"}; a tab stays inside a
// field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses empty text, trailing characters and values out of T's range, so "70000" read as a
  // uint16_t port gives nullopt rather than a wrapped number.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<Connection> parseConnection(std::string_view v) {
  auto f = fields(v);
  if (f.size() != 3) return fail("bad connection line");
  std::string_view addr = f[2];
  // Only the part before the first slash is kept, dropping a "/ttl" or "/ttl/count" suffix; an
  // address that is nothing but a suffix is refused.
  if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
  if (addr.empty()) return fail("bad connection line");
  return Connection{std::string(f[0]), std::string(f[1]), std::string(addr)};
}

Result<Origin> parseOrigin(std::string_view v) {
  auto f = fields(v);
  // The origin's address is kept whole, slash and all; the session id stays text and only the
  // version must be a number.
  if (f.size() != 6) return fail("bad origin line");
  auto version = number<std::uint64_t>(f[2]);
  if (!version) return fail("bad origin session version");
  return Origin{std::string(f[0]), std::string(f[1]), *version,
                Connection{std::string(f[3]), std::string(f[4]), std::string(f[5])}};
}

Result<Media> parseMedia(std::string_view v) {
  auto f = fields(v);
  if (f.size() < 3) return fail("bad media line");
  Media m;
  m.type = std::string(f[0]);
  std::string_view port = f[1];
  // A "49170/2" port gives port 49170 and portCount 2; without the slash portCount stays empty,
  // and write then leaves it out.
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    auto count = number<std::uint16_t>(port.substr(slash + 1));
    if (!count) return fail("bad media port count");
    m.portCount = *count;
    port = port.substr(0, slash);
  }
  auto p = number<std::uint16_t>(port);
  if (!p) return fail("bad media port");
  m.port = *p;
  m.proto = std::string(f[2]);
  for (std::size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  return m;
}

Attribute parseAttribute(std::string_view v) {
  // Splits at the first colon only, so later colons stay in the value, as in a crypto line's
  // "inline:" key.
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return {std::string(v), std::nullopt};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

void writeConnection(std::string& out, const Connection& c) {
  out += "c=" + c.netType + " " + c.addrType + " " + c.address + "\r\n";
}

void writeAttributes(std::string& out, const AttributeList& l) {
  for (const auto& a : l.attributes) {
    out += "a=" + a.name;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  }
}

}  // namespace

bool AttributeList::has(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return true;
  }
  return false;
}

std::optional<std::string> AttributeList::first(std::string_view name) const {
  for (const auto& a : attributes) {
    // A flag without a value yields an empty text, which still differs from nullopt meaning no
    // such attribute.
    if (a.name == name) return a.value.value_or("");
  }
  return std::nullopt;
}

std::vector<std::string> AttributeList::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    if (a.name == name) out.push_back(a.value.value_or(""));
  }
  return out;
}

const Connection* Session::connectionFor(const Media& m) const {
  if (m.connection) return &*m.connection;
  if (connection) return &*connection;
  return nullptr;
}

Result<Session> parse(std::string_view text) {
  Session s;
  bool sawVersion = false, sawOrigin = false;
  int lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines are skipped, so the number in an error matches the line's
    // position in the input.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [&](const std::string& what) { return fail("sdp: " + what + " at line " + std::to_string(lineNo)); };
    if (line.size() < 2 || line[1] != '=') return bad("malformed line");
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first non-blank line must be exactly v=0; anything else before it makes the whole text
    // an error.
    if (!sawVersion) {
      if (type != 'v' || value != "0") return bad("expected v=0");
      sawVersion = true;
      continue;
    }
    // Taken afresh for each line, since adding a media description may move the vector's elements;
    // after an m= line, c=, b= and a= lines belong to the last media.
    Media* m = s.media.empty() ? nullptr : &s.media.back();
    switch (type) {
      case 'v':
        return bad("repeated version");
      case 'o': {
        if (sawOrigin || m) return bad("misplaced origin");
        auto o = parseOrigin(value);
        if (!o) return bad(o.error().text());
        s.origin = *o;
        sawOrigin = true;
        break;
      }
      case 's':
        if (!m) s.name = std::string(value);
        break;
      case 'c': {
        auto c = parseConnection(value);
        if (!c) return bad(c.error().text());
        (m ? m->connection : s.connection) = *c;
        break;
      }
      case 'b':
        (m ? m->bandwidths : s.bandwidths).emplace_back(value);
        break;
      case 't':
        if (!m) s.timing = std::string(value);
        break;
      case 'm': {
        auto media = parseMedia(value);
        if (!media) return bad(media.error().text());
        s.media.push_back(std::move(*media));
        break;
      }
      case 'a':
        (m ? m->attributes : s.attributes).push_back(parseAttribute(value));
        break;
      default:
        break;  // i, u, e, p, r, z, k and unknown types carry nothing we use
    }
  }
  if (!sawVersion) return fail("sdp: empty description");
  if (!sawOrigin) return fail("sdp: missing origin");
  return s;
}

std::string write(const Session& s) {
  std::string out = "v=0\r\n";
  const auto& o = s.origin;
  out += "o=" + o.username + " " + o.sessionId + " " + std::to_string(o.sessionVersion) + " " +
         o.address.netType + " " + o.address.addrType + " " + o.address.address + "\r\n";
  // An empty name is written as "-" so the s= line always carries a value.
  out += "s=" + (s.name.empty() ? std::string("-") : s.name) + "\r\n";
  if (s.connection) writeConnection(out, *s.connection);
  for (const auto& b : s.bandwidths) out += "b=" + b + "\r\n";
  out += "t=" + s.timing + "\r\n";
  // Session passes as its AttributeList base, writing only the session-level attributes here.
  writeAttributes(out, s);
  for (const auto& m : s.media) {
    out += "m=" + m.type + " " + std::to_string(m.port);
    if (m.portCount) out += "/" + std::to_string(*m.portCount);
    out += " " + m.proto;
    for (const auto& f : m.formats) out += " " + f;
    out += "\r\n";
    if (m.connection) writeConnection(out, *m.connection);
    for (const auto& b : m.bandwidths) out += "b=" + b + "\r\n";
    writeAttributes(out, m);
  }
  return out;
}

}  // namespace tesk::media::sdp
