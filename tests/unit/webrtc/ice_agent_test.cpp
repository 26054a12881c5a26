/*
 * Checks IceAgent candidate gathering on the loopback address: through a fake STUN server that
 * reports a fixed mapped address, with a silent or unresolvable server listed ahead of it, without
 * any STUN server, and within a configured port range. FakeStunServer answers from a background
 * thread until it is destroyed, and gatherWith builds a fresh loop and agent for every call, so
 * cases share no state.
 */
#include "media/webrtc/ice_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tesk::media::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMappedAddress = "203.0.113.5";
constexpr std::uint16_t kMappedPort = 40404;

// Writes big-endian, the byte order of STUN fields.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x >> 16));
  put16(v, static_cast<std::uint16_t>(x));
}

// A STUN server on 127.0.0.1 that reports every client as kMappedAddress:kMappedPort, as one behind a NAT
// would be seen; or, when silent, never answers.
class FakeStunServer {
 public:
  explicit FakeStunServer(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at 0, so bind takes a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // request_stop is seen within one 50 ms poll, after which join returns and the socket can be
  // closed.
  ~FakeStunServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  StunServer address() const { return {"127.0.0.1", port_}; }

 private:
  void serve(std::stop_token stop) {
    std::uint8_t buf[1500];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop recheck the stop token while no datagram arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Needs at least the 20-byte header and message type 0x0001; a silent server reads requests
      // and discards them.
      if (n < 20 || buf[0] != 0 || buf[1] != 1 || silent_) continue;  // binding requests only
      // The agent asks in the classic form (RFC 3489), which is answered with a plain MAPPED-ADDRESS.
      std::vector<std::uint8_t> r;
      // Type 0x0101 with length 12: one attribute of a 4-byte header and an 8-byte value.
      put16(r, 0x0101);
      put16(r, 12);
      r.insert(r.end(), buf + 4, buf + 20);  // transaction id
      // Attribute 0x0001 of length 8, then a zero byte and family 1 for IPv4, then the port.
      put16(r, 0x0001);
      put16(r, 8);
      put16(r, 0x0001);
      put16(r, kMappedPort);
      in_addr mapped{};
      ::inet_pton(AF_INET, kMappedAddress, &mapped);
      // inet_pton yields network order; ntohl turns it into a number that put32 writes big-endian
      // again.
      put32(r, ntohl(mapped.s_addr));
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool silent_;
  int fd_;
  std::uint16_t port_;
  std::jthread thread_;
};

Result<LocalIce> gatherWith(std::vector<StunServer> servers) {
  MainLoop loop;
  IceOptions o;
  o.stunServers = std::move(servers);
  o.localAddresses = {"127.0.0.1"};
  auto agent = IceAgent::create(loop, o, nullptr, nullptr);
  if (!agent) return agent.error();
  return (*agent)->gather(Context::background().withTimeout(10s));
}

bool hasCandidate(const LocalIce& ice, std::string_view part) {
  for (const auto& c : ice.candidates) {
    if (c.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(IceAgent, ReflexiveAddressComesFromWhicheverStunServerAnswers) {
  FakeStunServer silent(true), answering(false);
  struct Case {
    const char* name;
    std::vector<StunServer> servers;
  };
  for (const auto& c : {Case{"the only server", {answering.address()}},
                        Case{"a silent server first", {silent.address(), answering.address()}},
                        Case{"a server that cannot be found first", {{"", 1}, answering.address()}}}) {
    SCOPED_TRACE(c.name);
    auto ice = gatherWith(c.servers);
    ASSERT_TRUE(ice) << ice.error().text();
    EXPECT_TRUE(hasCandidate(*ice, "127.0.0.1")) << "the host candidate";
    // The reflexive candidate carries the host address it was learned through as raddr.
    EXPECT_TRUE(hasCandidate(*ice, std::string(kMappedAddress) + " 40404 typ srflx raddr 127.0.0.1"));
    // When a reflexive address exists it becomes the default, not the host address.
    EXPECT_EQ(ice->defaultAddress, kMappedAddress) << "the address the far end can reach";
    EXPECT_EQ(ice->defaultPort, kMappedPort);
    EXPECT_FALSE(ice->ufrag.empty());
    // ICE passwords carry at least 22 characters.
    EXPECT_GE(ice->pwd.size(), 22u);
  }
}

TEST(IceAgent, WithoutStunServersOnlyHostCandidates) {
  auto ice = gatherWith({});
  ASSERT_TRUE(ice) << ice.error().text();
  ASSERT_EQ(ice->candidates.size(), 1u);
  EXPECT_NE(ice->candidates[0].find("127.0.0.1"), std::string::npos);
  EXPECT_NE(ice->candidates[0].find("typ host"), std::string::npos);
  EXPECT_EQ(ice->defaultAddress, "127.0.0.1");
}

TEST(IceAgent, HostPortComesFromTheRange) {
  MainLoop loop;
  IceOptions o;
  o.localAddresses = {"127.0.0.1"};
  // Three ports, 47011 to 47013, are allowed, and the host port must be one of them.
  o.minPort = 47011;
  o.maxPort = 47013;
  auto agent = IceAgent::create(loop, o, nullptr, nullptr);
  ASSERT_TRUE(agent);
  auto ice = (*agent)->gather(Context::background().withTimeout(10s));
  ASSERT_TRUE(ice) << ice.error().text();
  EXPECT_GE(ice->defaultPort, 47011);
  EXPECT_LE(ice->defaultPort, 47013);
}

}  // namespace
}  // namespace tesk::media::webrtc
