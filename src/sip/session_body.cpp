#include "sip/session_body.hpp"

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "sip/header.hpp"

namespace tesk::sip {
namespace {

// Multipart inside multipart is read this deep; deeper parts are ignored like any optional part.
constexpr int kMaxNesting = 4;

// A Content-Type or Content-Disposition value: "type/subtype; name=value; ...", the first word lower-cased.
struct Typed {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

// Splits at ';' outside quoted strings. Parameters are read leniently: blanks around '=' are allowed and a
// parameter without '=' is kept with an empty value.
Typed readTyped(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(std::min(start, text.size())));
  Typed t;
  t.value = text::toLower(trim(pieces.front()));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto piece = trim(pieces[i]);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      t.params.emplace_back(std::string(piece), "");
    } else {
      t.params.emplace_back(std::string(trim(piece.substr(0, eq))), unquote(trim(piece.substr(eq + 1))));
    }
  }
  return t;
}

bool isMultipart(const Typed& type) { return type.value.starts_with("multipart/"); }

// The handling the sender asked for (RFC 3261 20.11), lower-cased; empty when it said none.
std::string handling(const std::optional<Typed>& disposition) {
  auto h = disposition ? disposition->param("handling") : std::nullopt;
  return h ? text::toLower(*h) : std::string();
}

// The place of the next delimiter line "--boundary" at or after `from`, at the start of a line and not the
// beginning of a longer boundary; npos when there is none.
std::size_t findDelimiter(std::string_view body, std::string_view dash, std::size_t from) {
  for (std::size_t p = body.find(dash, from); p != std::string_view::npos; p = body.find(dash, p + 1)) {
    if (p != 0 && body[p - 1] != '\n') continue;
    std::size_t after = p + dash.size();
    if (after == body.size() || body.substr(after, 2) == "--" || body[after] == '\r' || body[after] == '\n' ||
        body[after] == ' ' || body[after] == '\t') {
      return p;
    }
  }
  return std::string_view::npos;
}

struct Part {
  std::optional<Typed> type;
  std::optional<Typed> disposition;
  std::string_view content;
};

// One part between two delimiters: header lines (folded ones too), a blank line, the content.
Part readPart(std::string_view text) {
  Part part;
  std::size_t headEnd = 0;
  std::string_view head;
  if (text.starts_with("\r\n")) {
    headEnd = 2;
  } else if (text.starts_with("\n")) {
    headEnd = 1;
  } else if (auto crlf = text.find("\r\n\r\n"); crlf != std::string_view::npos) {
    head = text.substr(0, crlf);
    headEnd = crlf + 4;
  } else if (auto lf = text.find("\n\n"); lf != std::string_view::npos) {
    head = text.substr(0, lf);
    headEnd = lf + 2;
  } else {
    head = text;
    headEnd = text.size();
  }
  part.content = text.substr(headEnd);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t eol = head.find('\n', at);
    std::string_view line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? head.size() : eol + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back() += " ";
      lines.back() += trim(line);
    } else {
      lines.emplace_back(trim(line));
    }
  }
  for (const auto& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = trim(std::string_view(line).substr(0, colon));
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (sameHeader(name, "Content-Type") && !part.type) part.type = readTyped(value);
    if (iequals(name, "Content-Disposition") && !part.disposition) part.disposition = readTyped(value);
  }
  return part;
}

Error readMultipart(std::string_view body, const Typed& type, int depth, SessionBody& out);

// One body or part of the given type and disposition.
Error readEntity(std::string_view content, const std::optional<Typed>& type, const std::optional<Typed>& disposition,
                 int depth, bool topLevel, SessionBody& out) {
  // Without a type a whole body is taken for SDP, as it always was here; a part without one is text/plain.
  if (!type) {
    if (topLevel && out.sdp.empty()) out.sdp = std::string(content);
    return {};
  }
  if (type->value == "application/sdp") {
    if (out.sdp.empty()) out.sdp = std::string(content);
    return {};
  }
  if (isMultipart(*type)) {
    if (depth >= kMaxNesting) return {};
    return readMultipart(content, *type, depth + 1, out);
  }
  // A whole body is required unless marked optional. A part only when marked required: one without the
  // parameter (a PIDF-LO referenced from Geolocation, most ISUP parts) is what other phones ignore too.
  const bool refuse = topLevel ? handling(disposition) != "optional" : handling(disposition) == "required";
  if (refuse && out.unsupported.empty()) out.unsupported = type->value;
  return {};
}

Error readMultipart(std::string_view body, const Typed& type, int depth, SessionBody& out) {
  auto boundary = type.param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return fail("multipart body without a boundary");
  const std::string dash = "--" + *boundary;
  std::size_t at = findDelimiter(body, dash, 0);  // what comes before is the preamble
  if (at == std::string_view::npos) return fail("multipart body without its boundary");
  for (;;) {
    std::size_t after = at + dash.size();
    if (body.substr(after, 2) == "--") return {};  // the closing delimiter; an epilogue may follow
    std::size_t eol = body.find('\n', after);
    if (eol == std::string_view::npos) return fail("multipart body ends inside a delimiter line");
    std::size_t start = eol + 1;
    std::size_t next = findDelimiter(body, dash, start);
    if (next == std::string_view::npos) return fail("multipart body without its closing delimiter");
    // The line break before a delimiter belongs to the delimiter.
    std::size_t end = next;
    if (end > start && body[end - 1] == '\n') --end;
    if (end > start && body[end - 1] == '\r') --end;
    Part part = readPart(body.substr(start, end - start));
    if (auto err = readEntity(part.content, part.type, part.disposition, depth, false, out)) return err;
    at = next;
  }
}

}  // namespace

Result<SessionBody> sessionBody(const Message& m) {
  SessionBody out;
  if (m.body().empty()) return out;
  std::optional<Typed> type, disposition;
  if (auto t = m.header("Content-Type")) type = readTyped(*t);
  if (auto d = m.header("Content-Disposition")) disposition = readTyped(*d);
  if (auto err = readEntity(m.body(), type, disposition, 0, true, out)) return err;
  return out;
}

std::string sessionDescription(const Message& m) {
  auto b = sessionBody(m);
  return b ? std::move(b->sdp) : std::string();
}

bool refuseUnreadableBody(ServerTransaction& tx, SessionBody& body) {
  auto read = sessionBody(tx.request());
  if (!read) {
    tx.respond(400, "Bad Request");
    return true;
  }
  if (!read->unsupported.empty()) {
    Message r = tx.makeResponse(415, "Unsupported Media Type");
    r.appendHeader("Accept", kAcceptedBodies);
    tx.respond(std::move(r));
    return true;
  }
  body = std::move(*read);
  return false;
}

}  // namespace tesk::sip
