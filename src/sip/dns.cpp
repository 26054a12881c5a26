/*
 * Turns a SIP server host into the ordered list of addresses to try. resolveServer uses a literal
 * IP directly. A name without a port goes through lookupSrv and then lookupAddresses for each SRV
 * target, falling back to the host name with the default port. Both lookups run blocking resolver
 * calls inside lookUp under ctx. SRV failures quietly yield an empty list, while address failures
 * are returned as errors.
 */
#include "sip/dns.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "base/name_lookup.hpp"

namespace tesk::sip {
namespace {

// The SRV records of name; an empty list when there are none, DNS cannot be asked or ctx ends first.
std::vector<SrvRecord> lookupSrv(const Context& ctx, const std::string& name) {
  // The name is captured by value, so the lambda does not refer to the caller's string.
  auto records = lookUp<std::vector<SrvRecord>>(ctx, [name]() -> Result<std::vector<SrvRecord>> {
    // A private resolver state is used for each query instead of the shared default one.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return std::vector<SrvRecord>{};
    // A missing SRV record must not hold up the fallback for long.
    state.retrans = 2;
    state.retry = 1;
    std::vector<unsigned char> answer(4096);
    int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    res_nclose(&state);
    // Any failed query, including a nonexistent name, gives an empty list, which sends the caller
    // to the fallback.
    if (n <= 0) return std::vector<SrvRecord>{};
    auto parsed = parseSrvAnswer(answer.data(), n);
    return parsed ? *parsed : std::vector<SrvRecord>{};
  });
  return records ? *records : std::vector<SrvRecord>{};
}

Result<std::vector<NetAddress>> lookupAddresses(const Context& ctx, const std::string& host, std::uint16_t port) {
  return lookUp<std::vector<NetAddress>>(ctx, [host, port]() -> Result<std::vector<NetAddress>> {
    addrinfo hints{};
    // SOCK_STREAM gives one entry per address instead of one per socket type. AI_NUMERICSERV fits
    // because the port is passed as digits.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return addressLookupError(rc, host);
    std::vector<NetAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      asio::ip::tcp::endpoint e;
      // Socket addresses larger than the endpoint's storage are skipped.
      if (ai->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      NetAddress a{e.address(), e.port()};
      // Duplicates are dropped while first-seen order is kept.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(list);
    // When every entry was skipped, the result is the same no-such-host error.
    if (out.empty()) return fail(ErrorKind::HostNotFound, "lookup " + host + ": no such host");
    return out;
  });
}

}  // namespace

std::string srvName(std::string_view domain, Transport t) {
  switch (t) {
    case Transport::Udp: return "_sip._udp." + std::string(domain);
    case Transport::Tcp: return "_sip._tcp." + std::string(domain);
    case Transport::Tls: return "_sips._tcp." + std::string(domain);
    default: return {};
  }
}

Result<std::vector<SrvRecord>> parseSrvAnswer(const unsigned char* answer, int length) {
  ns_msg msg;
  if (ns_initparse(answer, length, &msg) != 0) return fail("bad DNS answer");
  std::vector<SrvRecord> out;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return fail("bad DNS answer record");
    // The rdata needs six bytes for priority, weight and port plus at least one byte of target;
    // shorter records and records of other types are skipped.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    SrvRecord rec;
    rec.priority = static_cast<std::uint16_t>(ns_get16(rd));
    rec.weight = static_cast<std::uint16_t>(ns_get16(rd + 2));
    rec.port = static_cast<std::uint16_t>(ns_get16(rd + 4));
    char name[NS_MAXDNAME];
    // dn_expand resolves name compression against the whole message, so it needs the message
    // bounds.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name, sizeof name) < 0) {
      return fail("bad SRV target");
    }
    rec.target = name;
    if (rec.target.empty() || rec.target == ".") continue;  // "service not available here"
    out.push_back(std::move(rec));
  }
  // The sort is stable, so equal priority and weight keep answer order. For example, (10,5),
  // (5,1), (10,60) sorts to (5,1), (10,60), (10,5).
  std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  return out;
}

Result<std::vector<NetAddress>> resolveServer(const Context& ctx, const std::string& host, std::uint16_t port,
                                              Transport t) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // A literal IP address skips DNS entirely; port 0 becomes the transport's default.
  if (!ec) return std::vector<NetAddress>{{ip, port != 0 ? port : defaultPort(t)}};
  if (host.empty()) return fail("lookup: empty host name");

  if (port == 0) {
    std::string name = srvName(host, t);
    if (!name.empty()) {
      std::vector<NetAddress> out;
      // Targets are resolved in SRV order and their addresses appended; a target that does not
      // resolve is skipped.
      for (const auto& rec : lookupSrv(ctx, name)) {
        // If ctx ends during the loop, its error is returned and the addresses gathered so far are
        // dropped.
        if (ctx.done()) return ctx.err();
        auto addrs = lookupAddresses(ctx, rec.target, rec.port);
        if (addrs) out.insert(out.end(), addrs->begin(), addrs->end());
      }
      if (!out.empty()) return out;
      if (ctx.done()) return ctx.err();
    }
    // Without usable SRV results, the host itself is looked up on the transport's default port.
    port = defaultPort(t);
  }
  return lookupAddresses(ctx, host, port);
}

}  // namespace tesk::sip
