#pragma once
// Session descriptions (RFC 4566): the lines a softphone's offer/answer needs, parsed and written.
// Lines of other types are skipped when parsing and never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::media::sdp {

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // none for flags like "sendrecv"
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Connection {
  std::string netType = "IN";
  std::string addrType = "IP4";
  std::string address;  // without any "/ttl" suffix
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Origin {
  std::string username = "-";
  std::string sessionId;
  std::uint64_t sessionVersion = 0;
  Connection address;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Attribute look-ups shared by the session and media levels.
class AttributeList {
 public:
  std::vector<Attribute> attributes;

  bool has(std::string_view name) const;
  // The value of the first attribute with that name (an empty text for a flag).
  std::optional<std::string> first(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  void add(std::string name) { attributes.push_back({std::move(name), std::nullopt}); }
  void add(std::string name, std::string value) { attributes.push_back({std::move(name), std::move(value)}); }
  friend bool operator==(const AttributeList&, const AttributeList&) = default;
};

struct Media : AttributeList {
  std::string type;  // "audio", "video", ...
  std::uint16_t port = 0;
  std::optional<std::uint16_t> portCount;
  std::string proto;  // "RTP/AVP", "RTP/SAVP", ...
  std::vector<std::string> formats;
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;  // b= values
  friend bool operator==(const Media&, const Media&) = default;
};

struct Session : AttributeList {
  Origin origin;
  std::string name = "-";
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;
  std::string timing = "0 0";
  std::vector<Media> media;

  // The connection that applies to one media description: its own, else the session's.
  const Connection* connectionFor(const Media& m) const;
  friend bool operator==(const Session&, const Session&) = default;
};

// Any text gives either a session or an error, never a crash. Accepts LF or CRLF line ends.
Result<Session> parse(std::string_view text);
// CRLF line ends, in the order RFC 4566 sets.
std::string write(const Session& s);

}  // namespace tesk::media::sdp
