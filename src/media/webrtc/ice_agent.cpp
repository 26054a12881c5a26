/*
 * Runs full ICE for one audio component on a libnice agent that lives on the MainLoop thread.
 * `create` builds the agent and connects its signals. `gather` then starts one trial stream per
 * resolved STUN server, waits on `gathered_` until the signal handlers report a reflexive
 * candidate or the end of every trial, and keeps a single stream whose candidates become the local
 * description. `setRemote` feeds the peer's candidates to that kept stream, after which `send`,
 * received packets and state changes all go through `stream_`. `mu_` guards what the waiting
 * caller and the loop-thread callbacks share.
 */
#include "media/webrtc/ice_agent.hpp"

#include <netdb.h>

#include "base/log.hpp"

namespace tesk::media::webrtc {
namespace {

constexpr guint kComponent = 1;  // RTP and RTCP share it
constexpr std::string_view kCandidatePrefix = "a=candidate:";

// A numeric address for the STUN host; names are looked up (this may block for a while).
std::optional<std::string> resolve(const StunServer& s) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // Only the first address getaddrinfo returns is used; a host already given in numeric form comes
  // back unchanged.
  if (::getaddrinfo(s.host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[NI_MAXHOST];
  bool ok = ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  ::freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return std::string(text);
}

std::string takeGString(gchar* s) {
  // A null string from libnice becomes empty, and the GLib buffer is freed either way, so callers
  // never free it themselves.
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string addressText(const NiceAddress& a) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, text);
  return text;
}

void freeCandidates(GSList* list) { g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free)); }

}  // namespace

Result<std::unique_ptr<IceAgent>> IceAgent::create(MainLoop& loop, IceOptions options, ReceiveFn onReceive,
                                                   StateFn onState) {
  std::unique_ptr<IceAgent> a(new IceAgent(loop, std::move(options), std::move(onReceive), std::move(onState)));
  Error e;
  loop.run([&] {
    // Aggressive nomination: the first pair that works carries DTLS at once, where libnice's regular
    // nomination costs a call's setup a further round of checks (browsers and SIP phones accept both).
    a->agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!a->agent_) {
      e = fail("ICE agent could not be created");
      return;
    }
    // Only UDP is used, which matches the filter in setRemote; the agent starts as controlling,
    // and setControlling or a lite peer decide the final role.
    g_object_set(a->agent_, "ice-tcp", FALSE, "upnp", FALSE, "controlling-mode", TRUE, nullptr);
    for (const auto& text : a->options_.localAddresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, text.c_str())) {
        e = fail("bad local address " + text);
        return;
      }
      // With no configured addresses, nothing is added and libnice chooses the interfaces itself.
      nice_agent_add_local_address(a->agent_, &addr);
    }
    // The raw pointer handed to every signal stays valid because the destructor disconnects all
    // handlers carrying it before releasing the agent.
    g_signal_connect(a->agent_, "candidate-gathering-done", G_CALLBACK(gatheringDone), a.get());
    g_signal_connect(a->agent_, "new-candidate-full", G_CALLBACK(newCandidate), a.get());
    g_signal_connect(a->agent_, "component-state-changed", G_CALLBACK(componentState), a.get());
  });
  if (e) return e;
  return a;
}

IceAgent::IceAgent(MainLoop& loop, IceOptions options, ReceiveFn onReceive, StateFn onState)
    : loop_(loop), options_(std::move(options)), onReceive_(std::move(onReceive)), onState_(std::move(onState)) {}

IceAgent::~IceAgent() {
  loop_.run([this] {
    if (!agent_) return;
    // Before a stream is kept, every trial still exists and has a receiver; afterwards only the
    // kept one does, since keep removed the rest.
    for (guint id : trials_) {
      if (!stream_ || id == stream_) nice_agent_attach_recv(agent_, id, kComponent, loop_.context(), nullptr, nullptr);
    }
    g_signal_handlers_disconnect_by_data(agent_, this);
    g_object_unref(agent_);
    agent_ = nullptr;
  });
}

void IceAgent::setControlling(bool controlling) {
  loop_.run([&] { g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr); });
}

Error IceAgent::startTrials() {
  std::vector<std::pair<std::string, std::uint16_t>> servers;
  // Resolving happens here, on the caller's thread, because a lookup may block and must not stall
  // the loop.
  for (const auto& s : options_.stunServers) {
    if (auto ip = resolve(s)) {
      servers.emplace_back(*ip, s.port);
    } else {
      log::warn("webrtc: STUN server not found", "host", s.host);
    }
  }
  // An empty entry gives a null stun-server and leaves the port untouched, so that single trial
  // gathers host candidates only.
  if (servers.empty()) servers.emplace_back();  // host candidates only
  Error e;
  loop_.run([&] {
    for (const auto& [ip, port] : servers) {
      // The stun-server property is agent-wide, so it is set just before each trial's stream is
      // added and gathered.
      g_object_set(agent_, "stun-server", ip.empty() ? nullptr : ip.c_str(), nullptr);
      if (port != 0) g_object_set(agent_, "stun-server-port", guint{port}, nullptr);
      guint id = nice_agent_add_stream(agent_, 1);
      if (id == 0) continue;
      // A range is applied when either bound is set; 0 and 0 leaves the choice of port to libnice.
      if (options_.minPort != 0 || options_.maxPort != 0) {
        nice_agent_set_port_range(agent_, id, kComponent, options_.minPort, options_.maxPort);
      }
      // libnice reads a stream's sockets, STUN answers included, only while a receiver is attached.
      nice_agent_attach_recv(agent_, id, kComponent, loop_.context(), received, this);
      {
        std::lock_guard lk(mu_);
        // The id is recorded before gathering starts, so a failed start can drop it as the last
        // element; the lock is needed because gather reads trials_ from another thread.
        trials_.push_back(id);
      }
      if (!nice_agent_gather_candidates(agent_, id)) {
        nice_agent_remove_stream(agent_, id);
        std::lock_guard lk(mu_);
        trials_.pop_back();
      }
    }
    std::lock_guard lk(mu_);
    if (trials_.empty()) e = fail("ICE candidates could not be gathered (no usable local address or port)");
  });
  return e;
}

Result<LocalIce> IceAgent::gather(const Context& ctx) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    // Once the outcome is decided, every later or concurrent call returns that same stored result.
    if (gathering_) return *gathering_;
    first = trials_.empty();
  }
  if (first) {
    if (auto e = startTrials()) {
      std::lock_guard lk(mu_);
      gathering_ = e;
      return e;
    }
  }
  guint chosen = 0;
  {
    Context::Subscription wake = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      gathered_.notify_all();
    });
    std::unique_lock lk(mu_);
    gathered_.wait(lk, [&] {
      // A concurrent caller may decide the outcome first, so gathering_ ends the wait as well;
      // ctx's subscription wakes the wait when the context ends.
      return gathering_ || reflexive_ || trialsDone_.size() == trials_.size() || ctx.done();
    });
    if (gathering_) return *gathering_;
    // Without a reflexive address, the first trial, the one for the first resolved server, carries
    // the call; trials_ is not empty here because startTrials fails otherwise.
    chosen = reflexive_.value_or(trials_.front());
  }
  LocalIce local;
  loop_.run([&] {
    keep(chosen);
    local = describe();
  });
  std::lock_guard lk(mu_);
  if (!gathering_) {
    // Only the first caller to get here stores its description; a second caller returns what the
    // first stored.
    gathering_ = local.candidates.empty() ? Result<LocalIce>(fail("no ICE candidate could be gathered"))
                                          : Result<LocalIce>(local);
  }
  gathered_.notify_all();
  return *gathering_;
}

void IceAgent::keep(guint stream) {
  // A second caller finds a stream already kept and leaves it as it is.
  if (stream_) return;
  std::vector<guint> others;
  {
    std::lock_guard lk(mu_);
    stream_ = stream;
    for (guint id : trials_) {
      if (id != stream) others.push_back(id);
    }
  }
  for (guint id : others) nice_agent_remove_stream(agent_, id);
}

LocalIce IceAgent::describe() {
  LocalIce local;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    local.ufrag = takeGString(ufrag);
    local.pwd = takeGString(pwd);
  }
  GSList* candidates = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = candidates; i; i = i->next) {
    std::string line = takeGString(nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data)));
    if (line.starts_with(kCandidatePrefix)) local.candidates.push_back(line.substr(kCandidatePrefix.size()));
  }
  freeCandidates(candidates);
  if (NiceCandidate* d = nice_agent_get_default_local_candidate(agent_, stream_, kComponent)) {
    local.defaultAddress = addressText(d->addr);
    local.defaultPort = static_cast<std::uint16_t>(nice_address_get_port(&d->addr));
    nice_candidate_free(d);
  }
  return local;
}

Error IceAgent::setRemote(const IceDescription& remote) {
  if (remote.ufrag.empty() || remote.pwd.empty()) return fail("ICE credentials missing");
  Error e;
  loop_.run([&] {
    if (!stream_) {
      e = fail("no local ICE candidates yet");
      return;
    }
    // A lite peer only answers checks, so this side has to be controlling whatever setControlling
    // said.
    if (remote.lite) g_object_set(agent_, "controlling-mode", TRUE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(), remote.pwd.c_str())) {
      e = fail("ICE credentials refused");
      return;
    }
    GSList* list = nullptr;
    for (const auto& value : remote.candidates) {
      // The prefix removed in describe is put back because libnice parses whole SDP lines.
      std::string line = std::string(kCandidatePrefix) + value;
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
      if (!c) continue;  // a host name (mDNS) or a form this agent does not read
      // Only UDP candidates for component 1 are kept, since RTP and RTCP share that single
      // component.
      if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || c->component_id != kComponent) {
        nice_candidate_free(c);
        continue;
      }
      list = g_slist_append(list, c);
    }
    // Without a usable candidate the peer's own checks still reach us (as peer-reflexive candidates).
    if (list) nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
    freeCandidates(list);
  });
  return e;
}

void IceAgent::send(std::span<const std::uint8_t> packet) {
  // Before a stream is kept there is no selected pair, so the packet is dropped.
  if (!stream_) return;
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(packet.size()),
                  reinterpret_cast<const gchar*>(packet.data()));
}

void IceAgent::onGatheringDone(guint stream) {
  std::lock_guard lk(mu_);
  trialsDone_.insert(stream);
  gathered_.notify_all();
}

void IceAgent::onCandidate(NiceCandidate* c) {
  if (c->type != NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) return;
  std::lock_guard lk(mu_);
  // The first trial to report a server-reflexive candidate wins; later reports from other trials
  // do not replace it.
  if (!reflexive_) reflexive_ = c->stream_id;
  gathered_.notify_all();
}

void IceAgent::onComponentState(guint stream, guint state) {
  IceState next;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      next = IceState::Checking;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      next = IceState::Connected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      next = IceState::Failed;
      break;
    // Any state not mapped here, such as gathering or disconnected, is not reported.
    default:
      return;
  }
  {
    std::lock_guard lk(mu_);
    // Events from dropped trials are ignored, and repeated states collapse: CONNECTED followed by
    // READY reports Connected once.
    if (stream != stream_ || next == state_) return;
    state_ = next;
  }
  // The callback runs outside the lock, so it may call back into the agent.
  if (onState_) onState_(next);
}

void IceAgent::gatheringDone(NiceAgent*, guint stream, gpointer self) {
  static_cast<IceAgent*>(self)->onGatheringDone(stream);
}

void IceAgent::newCandidate(NiceAgent*, NiceCandidate* c, gpointer self) { static_cast<IceAgent*>(self)->onCandidate(c); }

void IceAgent::componentState(NiceAgent*, guint stream, guint component, guint state, gpointer self) {
  if (component == kComponent) static_cast<IceAgent*>(self)->onComponentState(stream, state);
}

void IceAgent::received(NiceAgent*, guint stream, guint, guint len, gchar* buf, gpointer self) {
  auto* a = static_cast<IceAgent*>(self);
  // Packets from the other trials are ignored, and so is everything while no stream is kept.
  if (stream == a->stream_ && a->onReceive_) a->onReceive_({reinterpret_cast<const std::uint8_t*>(buf), len});
}

}  // namespace tesk::media::webrtc
