#pragma once
// Where a SIP request goes (RFC 3263, without NAPTR): an IP address is used as it is; a name with a port
// is looked up as A/AAAA; a name without a port is first looked up as the SRV record of the transport,
// falling back to A/AAAA and the transport's default port.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/transport.hpp"

namespace tesk::sip {

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

// "_sip._udp.", "_sip._tcp.", "_sips._tcp." before the domain; empty for WS and WSS, which have no SRV names.
std::string srvName(std::string_view domain, Transport t);

// The SRV records of a DNS answer in the order to try them: lowest priority first, within one priority the
// heavier weight first. An error when the answer cannot be read.
Result<std::vector<SrvRecord>> parseSrvAnswer(const unsigned char* answer, int length);

// The addresses to try, in order. Errors read "lookup HOST: no such host" when the name does not resolve.
// Blocks the caller (never the I/O thread) until done or until ctx ends; a look-up still running then goes on
// on its own, and nobody waits for it.
Result<std::vector<NetAddress>> resolveServer(const Context& ctx, const std::string& host, std::uint16_t port,
                                              Transport t);

}  // namespace tesk::sip
