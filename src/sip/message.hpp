#pragma once
// SIP requests and responses: start line, ordered headers, body, typed views of the headers a user agent
// works with, and the canonical text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sip/header.hpp"
#include "sip/uri.hpp"

namespace tesk::sip {

// A From, To, Contact, Route or Refer-To value: optional display name, URI, header parameters.
struct NameAddr {
  std::string displayName;  // without quotes, escapes resolved
  Uri uri;
  Params params;  // header parameters (";tag=...", ";expires=...")
  bool wildcard = false;  // the Contact value "*"

  static Result<NameAddr> parse(std::string_view text);
  // Always writes the URI in angle brackets; the display name is quoted when it is not a plain token list.
  std::string str() const;
  // The value of the "tag" parameter, empty when there is none.
  std::string tag() const;

  friend bool operator==(const NameAddr&, const NameAddr&) = default;
};

// One Via value: "SIP/2.0/UDP host:port;branch=z9hG4bK...;rport".
struct Via {
  std::string transport;  // upper case: "UDP", "TCP", "TLS", "WS", "WSS", ...
  std::string host;       // without brackets
  std::optional<uint16_t> port;
  Params params;

  static Result<Via> parse(std::string_view text);
  std::string str() const;
  std::string branch() const;
  // Whether the branch carries the RFC 3261 magic cookie.
  bool hasRfc3261Branch() const;

  friend bool operator==(const Via&, const Via&) = default;
};

struct CSeq {
  uint32_t number = 0;
  std::string method;

  static Result<CSeq> parse(std::string_view text);
  std::string str() const;

  friend bool operator==(const CSeq&, const CSeq&) = default;
};

class Message {
 public:
  Message() = default;
  static Message request(std::string method, Uri uri);
  static Message response(int status, std::string reason);

  bool isRequest() const noexcept { return isRequest_; }
  bool isResponse() const noexcept { return !isRequest_; }

  // Requests.
  const std::string& method() const noexcept { return method_; }
  void setMethod(std::string method) { method_ = std::move(method); }
  const Uri& requestUri() const noexcept { return uri_; }
  Uri& requestUri() noexcept { return uri_; }
  void setRequestUri(Uri uri) { uri_ = std::move(uri); }

  // Responses.
  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  void setStatus(int status, std::string reason) {
    status_ = status;
    reason_ = std::move(reason);
  }
  // "SIP/2.0 404 Not Found" for a response, "INVITE sip:bob@example.com SIP/2.0" for a request.
  std::string startLine() const;

  // Headers by name.
  Headers& headers() noexcept { return headers_; }
  const Headers& headers() const noexcept { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  bool hasHeader(std::string_view name) const { return headers_.has(name); }
  void appendHeader(std::string_view name, std::string_view value) { headers_.append(name, value); }
  void setHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }
  size_t removeHeader(std::string_view name) { return headers_.remove(name); }

  // The body; Content-Length always follows it when the message is written.
  const std::string& body() const noexcept { return body_; }
  void setBody(std::string body) { body_ = std::move(body); }
  // Sets the body and its Content-Type (the type is removed when empty).
  void setBody(std::string body, std::string_view contentType);

  // Typed views; each fails with a clear error when the header is missing or cannot be read.
  Result<Via> topVia() const;
  // The branch of the top Via, empty when there is none.
  std::string branch() const;
  Result<CSeq> cseq() const;
  std::string callId() const;
  Result<NameAddr> from() const;
  Result<NameAddr> to() const;
  // The first Contact value; contacts() gives all of them.
  Result<NameAddr> contact() const;
  Result<std::vector<NameAddr>> contacts() const;
  // An integer header such as Expires or Max-Forwards.
  Result<uint32_t> intHeader(std::string_view name) const;

  // The canonical text: start line, headers in order with Content-Length (from the body) last, blank line,
  // body. A stored Content-Length header is replaced.
  std::string str() const;

  friend bool operator==(const Message&, const Message&) = default;

 private:
  bool isRequest_ = true;
  std::string method_;
  Uri uri_;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string body_;
};

// The response to a request (RFC 3261 8.2.6): the request's Via headers, From, To, Call-ID and CSeq copied
// in that order, nothing else. A To tag is the caller's to add.
Message responseTo(const Message& request, int status, std::string reason);

// The usual reason phrase of a status code ("Not Found" for 404), empty for unknown codes.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace tesk::sip
