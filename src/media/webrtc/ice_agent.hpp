#pragma once
// Full ICE (RFC 8445) for one audio stream with RTCP multiplexed, on libnice: host candidates on the
// local addresses, a server-reflexive one from a STUN server, all gathered before the description is
// written (no trickling). Received packets other than STUN reach the receive function on the loop thread.
#include <nice/agent.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "media/webrtc/main_loop.hpp"
#include "media/webrtc/stun_url.hpp"

namespace tesk::media::webrtc {

struct IceOptions {
  std::vector<StunServer> stunServers;  // the first whose host resolves is asked
  std::uint16_t minPort = 0, maxPort = 0;  // the host candidates' port range; 0, 0: any port
  std::vector<std::string> localAddresses;  // numeric; empty: every interface but loopback
};

// What one side announces: credentials and the values of its "a=candidate" lines.
struct IceDescription {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;  // "1 1 UDP 2015363327 192.0.2.1 40000 typ host"
  bool lite = false;  // the peer only answers checks (RFC 8445 lite implementation)
};

struct LocalIce : IceDescription {
  std::string defaultAddress;  // for the m= and c= lines
  std::uint16_t defaultPort = 0;
};

enum class IceState { New, Checking, Connected, Failed };

class IceAgent {
 public:
  using ReceiveFn = std::function<void(std::span<const std::uint8_t>)>;  // on the loop thread
  using StateFn = std::function<void(IceState)>;                         // on the loop thread

  static Result<std::unique_ptr<IceAgent>> create(MainLoop& loop, IceOptions options, ReceiveFn onReceive,
                                                  StateFn onState);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Gathers once (later calls return the same result) and waits until gathering ends or ctx does;
  // then whatever was found is used. Fails when not even a host candidate came up.
  Result<LocalIce> gather(const Context& ctx);
  // Must be set before the remote description; the offerer controls.
  void setControlling(bool controlling);
  // Starts the connectivity checks. Candidates this agent cannot use (TCP, names) are skipped.
  Error setRemote(const IceDescription& remote);
  // Best effort: dropped while no pair has been selected.
  void send(std::span<const std::uint8_t> packet);

 private:
  IceAgent(MainLoop& loop, IceOptions options, ReceiveFn onReceive, StateFn onState);
  Error start();
  void onGatheringDone();
  void onComponentState(guint state);
  static void gatheringDone(NiceAgent*, guint stream, gpointer self);
  static void componentState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void received(NiceAgent*, guint stream, guint component, guint len, gchar* buf, gpointer self);

  MainLoop& loop_;
  IceOptions options_;
  ReceiveFn onReceive_;
  StateFn onState_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;

  std::mutex mu_;
  std::condition_variable gathered_;
  bool gatheringStarted_ = false, gatheringDone_ = false;
  IceState state_ = IceState::New;
};

}  // namespace tesk::media::webrtc
