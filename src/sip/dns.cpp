#include "sip/dns.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "sip/io.hpp"

namespace tesk::sip {
namespace {

using tcp = asio::ip::tcp;

// The SRV records of name; an empty list when there are none or DNS cannot be asked.
std::vector<SrvRecord> lookupSrv(const std::string& name) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return {};
  // A missing SRV record must not hold up the fallback for long.
  state.retrans = 2;
  state.retry = 1;
  std::vector<unsigned char> answer(4096);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  if (n <= 0) return {};
  auto records = parseSrvAnswer(answer.data(), n);
  return records ? *records : std::vector<SrvRecord>{};
}

Result<std::vector<NetAddress>> lookupAddresses(const Context& ctx, asio::io_context& io, const std::string& host,
                                                std::uint16_t port) {
  Promise<std::vector<NetAddress>> result;
  auto resolver = std::make_shared<tcp::resolver>(io);
  asio::post(io, [resolver, host, port, result] {
    resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [resolver, host, result](boost::system::error_code ec, tcp::resolver::results_type r) {
                              namespace err = asio::error;
                              if (ec == err::host_not_found || ec == err::host_not_found_try_again ||
                                  ec == err::no_data) {
                                return result.set(fail("lookup " + host + ": no such host"));
                              }
                              if (ec) return result.set(fail("lookup " + host + ": " + netReason(ec)));
                              std::vector<NetAddress> out;
                              for (const auto& e : r) {
                                NetAddress a{e.endpoint().address(), e.endpoint().port()};
                                if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
                              }
                              if (out.empty()) return result.set(fail("lookup " + host + ": no such host"));
                              result.set(std::move(out));
                            });
  });
  auto r = result.wait(ctx);
  if (!r) asio::post(io, [resolver] { resolver->cancel(); });
  return r;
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
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    SrvRecord rec;
    rec.priority = static_cast<std::uint16_t>(ns_get16(rd));
    rec.weight = static_cast<std::uint16_t>(ns_get16(rd + 2));
    rec.port = static_cast<std::uint16_t>(ns_get16(rd + 4));
    char name[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name, sizeof name) < 0) {
      return fail("bad SRV target");
    }
    rec.target = name;
    if (rec.target.empty() || rec.target == ".") continue;  // "service not available here"
    out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  return out;
}

Result<std::vector<NetAddress>> resolveServer(const Context& ctx, asio::io_context& io, const std::string& host,
                                              std::uint16_t port, Transport t) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<NetAddress>{{ip, port != 0 ? port : defaultPort(t)}};
  if (host.empty()) return fail("lookup: empty host name");

  if (port == 0) {
    std::string name = srvName(host, t);
    if (!name.empty()) {
      std::vector<NetAddress> out;
      for (const auto& rec : lookupSrv(name)) {
        if (ctx.done()) return ctx.err();
        auto addrs = lookupAddresses(ctx, io, rec.target, rec.port);
        if (addrs) out.insert(out.end(), addrs->begin(), addrs->end());
      }
      if (!out.empty()) return out;
      if (ctx.done()) return ctx.err();
    }
    port = defaultPort(t);
  }
  return lookupAddresses(ctx, io, host, port);
}

}  // namespace tesk::sip
