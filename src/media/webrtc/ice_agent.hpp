#pragma once
// Full ICE (RFC 8445) for one audio stream with RTCP multiplexed, on libnice: host candidates on the
// local addresses and a server-reflexive one from the STUN servers, all gathered before the description
// is written (no trickling). Received packets other than STUN reach the receive function on the loop thread.
//
// libnice asks one STUN server per gathering, so every server gets a trial stream of its own, gathered
// at the same time; the first stream to learn its reflexive address is kept and the others are dropped.
// A server that is down or slow thus costs nothing as long as another one answers.
#include <nice/agent.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "media/webrtc/main_loop.hpp"
#include "media/webrtc/stun_url.hpp"

namespace tesk::media::webrtc {

struct IceOptions {
  std::vector<StunServer> stunServers;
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

  // Gathers once (later calls return the same result) and waits until a reflexive address is known,
  // every trial has ended, or ctx ends; then whatever was found is used. Fails without a host candidate.
  Result<LocalIce> gather(const Context& ctx);
  // Must be set before the remote description; the offerer controls.
  void setControlling(bool controlling);
  // Starts the connectivity checks. Candidates this agent cannot use (TCP, names) are skipped.
  Error setRemote(const IceDescription& remote);
  // Best effort: dropped while no pair has been selected.
  void send(std::span<const std::uint8_t> packet);

 private:
  IceAgent(MainLoop& loop, IceOptions options, ReceiveFn onReceive, StateFn onState);
  Error startTrials();  // loop thread
  void keep(guint stream);  // loop thread: the trial that carries the call
  LocalIce describe();      // loop thread
  void onGatheringDone(guint stream);
  void onCandidate(NiceCandidate* c);
  void onComponentState(guint stream, guint state);
  static void gatheringDone(NiceAgent*, guint stream, gpointer self);
  static void newCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void componentState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void received(NiceAgent*, guint stream, guint component, guint len, gchar* buf, gpointer self);

  MainLoop& loop_;
  IceOptions options_;
  ReceiveFn onReceive_;
  StateFn onState_;
  NiceAgent* agent_ = nullptr;

  std::mutex mu_;
  std::condition_variable gathered_;
  std::vector<guint> trials_;         // in the order of the servers
  std::set<guint> trialsDone_;
  std::optional<guint> reflexive_;    // the first trial with a server-reflexive candidate
  std::optional<Result<LocalIce>> gathering_;  // the outcome, once decided
  guint stream_ = 0;                  // the kept trial; 0 while gathering
  IceState state_ = IceState::New;
};

}  // namespace tesk::media::webrtc
