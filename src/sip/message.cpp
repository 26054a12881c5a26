/*
 * Parses SIP header values (name-addr, Via, CSeq) and whole-message views, and writes messages
 * back as text. Each typed accessor on Message goes through parseHeader, which takes the first
 * stored value of a header and hands it to the type's parse. Parsing trims outer blanks and fails
 * with an error message rather than guessing. Writing always recomputes Content-Length from the
 * body, so a stored value never reaches the wire. responseTo and reasonPhrase build responses out
 * of a received request.
 */
#include "sip/message.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace tesk::sip {
namespace {

// The index just past the closing quote of the quoted string opening at s[0], or npos.
size_t quotedEnd(std::string_view s) noexcept {
  // Scanning starts at 1 because s[0] is the opening quote, and a backslash skips the next
  // character so an escaped quote does not close the string. For "a\"b" the escaped quote at 3 is
  // skipped and 6 is returned. A trailing backslash steps past the end, so npos comes back.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The 10-digit cap keeps any accepted text well inside uint64_t, so the max check sees the true
// value. "4294967296" has 10 digits and parses, but fails against 0xffffffff. Signs, blanks and
// trailing text are all refused.
Result<uint32_t> parseNumber(std::string_view s, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || s.size() > 10 || ec != std::errc() || end != s.data() + s.size() || value > max) {
    return fail("invalid number \"" + std::string(s) + "\"");
  }
  return static_cast<uint32_t>(value);
}

// Only ASCII a-z are changed; any other byte, UTF-8 included, is copied as it is.
std::string upperCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

// A missing header and a bad value give different errors, both naming the header, so callers can
// tell them apart.
template <typename T>
Result<T> parseHeader(const Message& m, std::string_view name) {
  auto v = m.headers().first(name);
  if (!v) return fail("missing " + std::string(name) + " header");
  auto parsed = T::parse(*v);
  if (!parsed) return parsed.error().wrap("invalid " + std::string(name) + " header");
  return parsed;
}

}  // namespace

// ---- NameAddr ----

Result<NameAddr> NameAddr::parse(std::string_view text) {
  // "*" is checked first and yields a wildcard whose uri and params stay default.
  text = trim(text);
  NameAddr na;
  if (text == "*") {
    na.wildcard = true;
    return na;
  }
  if (text.empty()) return fail("empty address");

  std::string_view uriText;
  std::string_view rest;
  size_t i = 0;
  // A quoted display name must be followed, after blanks, by "<"; a quoted name before a bare URI
  // is refused.
  if (text.front() == '"') {
    size_t end = quotedEnd(text);
    if (end == std::string_view::npos) return fail("unterminated display name");
    na.displayName = unquote(text.substr(0, end));
    i = end;
    while (i < text.size() && text::isBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '<') return fail("display name without <URI>");
  } else {
    // Without quotes, whatever comes before the first "<" is the display name, trimmed. Only
    // control characters, DEL, '"' and '>' are refused in it.
    size_t lt = text.find('<');
    if (lt != std::string_view::npos) {
      std::string_view name = trim(text.substr(0, lt));
      // The grammar wants tokens here, but UTF-8 names and punctuation arrive unquoted from real servers.
      for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '>' || c == 0x7f) {
          return fail("invalid display name");
        }
      }
      na.displayName = std::string(name);
      i = lt;
    }
  }
  // For "Bob <sip:b@h>;tag=1" this gives display name "Bob", URI "sip:b@h" and rest ";tag=1".
  if (i < text.size() && text[i] == '<') {
    size_t gt = text.find('>', i);
    if (gt == std::string_view::npos) return fail("missing '>' after URI");
    uriText = trim(text.substr(i + 1, gt - i - 1));
    rest = trim(text.substr(gt + 1));
  } else {
    // addr-spec: the URI cannot hold ';' here, so parameters after it belong to the header.
    size_t semi = text.find(';');
    // When there is no ';', substr(0, npos) takes the whole text as the URI.
    uriText = trim(text.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
    // A blank or '>' inside a bare URI means the text was not a single addr-spec.
    if (std::any_of(uriText.begin(), uriText.end(), [](char c) { return text::isBlank(c) || c == '>'; })) {
      return fail("invalid address");
    }
  }
  auto uri = Uri::parse(uriText);
  if (!uri) return uri.error();
  na.uri = std::move(uri.value());
  // After the URI only header parameters may follow; any other text is an error rather than being
  // dropped.
  if (!rest.empty()) {
    if (rest.front() != ';') return fail("invalid text after address");
    auto params = Params::parse(rest.substr(1));
    if (!params) return params.error();
    na.params = std::move(params.value());
  }
  return na;
}

// The wildcard is written only as "*", dropping any URI or params. Params are written after the
// closing '>', so they stay header parameters on the next parse.
std::string NameAddr::str() const {
  if (wildcard) return "*";
  std::string out;
  out.reserve(96);
  if (!displayName.empty()) {
    out += quote(displayName);
    out += ' ';
  }
  out += '<';
  uri.appendTo(out);
  out += '>';
  params.appendTo(out);
  return out;
}

std::string NameAddr::tag() const { return std::string(params.get("tag").value_or("")); }

// ---- Via ----

Result<Via> Via::parse(std::string_view text) {
  // Only the part before the first ';' holds the protocol and sent-by. For "SIP / 2.0 / udp host :
  // 5060;branch=x" the transport becomes "UDP" and the blanks are stripped to give "host:5060".
  text = trim(text);
  size_t semi = text.find(';');
  std::string_view head = text.substr(0, semi);
  // sent-protocol: name SLASH version SLASH transport, with optional blanks around the slashes.
  size_t s1 = head.find('/');
  // A missing first slash carries npos into s2, so both cases fail in one check.
  size_t s2 = s1 == std::string_view::npos ? s1 : head.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return fail("invalid Via: missing protocol");
  if (!iequals(trim(head.substr(0, s1)), "SIP") || trim(head.substr(s1 + 1, s2 - s1 - 1)) != "2.0") {
    return fail("invalid Via: unsupported protocol");
  }
  std::string_view tail = trim(head.substr(s2 + 1));
  // The transport ends at the first blank or tab; a Via with no sent-by after it is refused.
  size_t blank = tail.find_first_of(" \t");
  if (blank == std::string_view::npos) return fail("invalid Via: missing sent-by");
  std::string_view transport = tail.substr(0, blank);
  if (!isToken(transport)) return fail("invalid Via transport");
  Via via;
  via.transport = upperCopy(transport);
  std::string_view sentBy = trim(tail.substr(blank));
  // Some agents put blanks around the port's colon.
  std::string compact;
  for (char c : sentBy) {
    if (!text::isBlank(c)) compact += c;
  }
  if (auto e = parseHostPort(compact, via.host, via.port)) return e.wrap("invalid Via");
  if (semi != std::string_view::npos) {
    auto params = Params::parse(text.substr(semi + 1));
    if (!params) return params.error().wrap("invalid Via");
    via.params = std::move(params.value());
  }
  return via;
}

// The protocol is always written as "SIP/2.0/" without blanks. A temporary Uri is built only to
// reuse its host:port formatting.
std::string Via::str() const {
  std::string out = "SIP/2.0/";
  out += transport;
  out += ' ';
  Uri hp;
  hp.host = host;
  hp.port = port;
  out += hp.hostPort();
  params.appendTo(out);
  return out;
}

std::string Via::branch() const { return std::string(params.get("branch").value_or("")); }

bool Via::hasRfc3261Branch() const { return params.get("branch").value_or("").starts_with("z9hG4bK"); }

// ---- CSeq ----

Result<CSeq> CSeq::parse(std::string_view text) {
  // For "2147483648 INVITE" the number is one above the limit, so parsing fails. The error from
  // parseNumber is replaced by a shorter one here.
  text = trim(text);
  size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return fail("invalid CSeq");
  // RFC 3261 8.1.1.5: the number is below 2**31.
  auto number = parseNumber(text.substr(0, blank), 0x7fffffffu);
  if (!number) return fail("invalid CSeq number");
  std::string_view method = trim(text.substr(blank));
  if (!isToken(method)) return fail("invalid CSeq method");
  return CSeq{*number, std::string(method)};
}

std::string CSeq::str() const { return std::to_string(number) + " " + method; }

// ---- Message ----

Message Message::request(std::string method, Uri uri) {
  Message m;
  m.isRequest_ = true;
  m.method_ = std::move(method);
  m.uri_ = std::move(uri);
  return m;
}

Message Message::response(int status, std::string reason) {
  Message m;
  m.isRequest_ = false;
  m.status_ = status;
  m.reason_ = std::move(reason);
  return m;
}

std::string Message::startLine() const {
  if (isRequest_) return method_ + " " + uri_.str() + " SIP/2.0";
  return "SIP/2.0 " + std::to_string(status_) + " " + reason_;
}

// An empty content type removes Content-Type, so a stale type does not stay on a new body.
void Message::setBody(std::string body, std::string_view contentType) {
  body_ = std::move(body);
  if (contentType.empty()) {
    headers_.remove("Content-Type");
  } else {
    headers_.set("Content-Type", contentType);
  }
}

Result<Via> Message::topVia() const { return parseHeader<Via>(*this, "Via"); }

// A missing or unreadable top Via gives the same empty string as a Via without a branch.
std::string Message::branch() const {
  auto via = topVia();
  return via ? via->branch() : std::string();
}

Result<CSeq> Message::cseq() const { return parseHeader<CSeq>(*this, "CSeq"); }

std::string Message::callId() const { return std::string(headers_.get("Call-ID").value_or("")); }

Result<NameAddr> Message::from() const { return parseHeader<NameAddr>(*this, "From"); }
Result<NameAddr> Message::to() const { return parseHeader<NameAddr>(*this, "To"); }
Result<NameAddr> Message::contact() const { return parseHeader<NameAddr>(*this, "Contact"); }

// Values come back in header order. One bad value fails the whole list, and no Contact at all
// gives an empty list rather than the error contact() would give.
Result<std::vector<NameAddr>> Message::contacts() const {
  std::vector<NameAddr> out;
  for (std::string_view v : headers_.values("Contact")) {
    auto na = NameAddr::parse(v);
    if (!na) return na.error().wrap("invalid Contact header");
    out.push_back(std::move(na.value()));
  }
  return out;
}

// The value is trimmed before parsing and may use the full 32-bit range, unlike CSeq's 31-bit
// limit.
Result<uint32_t> Message::intHeader(std::string_view name) const {
  auto v = headers_.get(name);
  if (!v) return fail("missing " + std::string(name) + " header");
  auto n = parseNumber(trim(*v), 0xffffffffu);
  if (!n) return n.error().wrap("invalid " + std::string(name) + " header");
  return n;
}

// The reserve counts 64 bytes for the start line and 4 per header for ": " and CRLF. This is only
// an estimate; the string still grows if it is exceeded.
std::string Message::str() const {
  std::string out;
  size_t size = 64 + body_.size();
  for (const auto& h : headers_.items()) size += h.name.size() + h.value.size() + 4;
  out.reserve(size);
  if (isRequest_) {
    out += method_;
    out += ' ';
    uri_.appendTo(out);
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reason_;
    out += "\r\n";
  }
  for (const auto& h : headers_.items()) {
    // A stored Content-Length is skipped and written again from the body size below, so the two
    // can never disagree.
    if (sameHeader(h.name, "Content-Length")) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body_.size());
  out += "\r\n\r\n";
  out += body_;
  return out;
}

// Via values keep the request's order and come first. The other four headers follow in this fixed
// order, whatever their places in the request. Each keeps the request's spelling of its name, and
// every copy of a repeated header is carried over.
Message responseTo(const Message& request, int status, std::string reason) {
  Message r = Message::response(status, std::move(reason));
  for (const auto& h : request.headers().items()) {
    if (sameHeader(h.name, "Via")) r.headers().append(h.name, h.value);
  }
  for (std::string_view name : {"From", "To", "Call-ID", "CSeq"}) {
    for (const auto& h : request.headers().items()) {
      if (sameHeader(h.name, name)) r.headers().append(h.name, h.value);
    }
  }
  return r;
}

// Unknown codes give an empty phrase, so a caller sending such a code must supply its own reason.
std::string_view reasonPhrase(int status) noexcept {
  switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "";
  }
}

}  // namespace tesk::sip
