#include "media/webrtc/ice_agent.hpp"

#include <netdb.h>

#include <optional>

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
  if (::getaddrinfo(s.host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[NI_MAXHOST];
  bool ok = ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  ::freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return std::string(text);
}

std::string takeGString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string addressText(const NiceAddress& a) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, text);
  return text;
}

}  // namespace

Result<std::unique_ptr<IceAgent>> IceAgent::create(MainLoop& loop, IceOptions options, ReceiveFn onReceive,
                                                   StateFn onState) {
  std::unique_ptr<IceAgent> a(new IceAgent(loop, std::move(options), std::move(onReceive), std::move(onState)));
  Error e;
  loop.run([&] { e = a->start(); });
  if (e) return e;
  return a;
}

IceAgent::IceAgent(MainLoop& loop, IceOptions options, ReceiveFn onReceive, StateFn onState)
    : loop_(loop), options_(std::move(options)), onReceive_(std::move(onReceive)), onState_(std::move(onState)) {}

Error IceAgent::start() {
  // Aggressive nomination: the first pair that works carries DTLS at once, where libnice's regular
  // nomination costs a call's setup a further round of checks (browsers and SIP phones accept both).
  agent_ = nice_agent_new_full(loop_.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!agent_) return fail("ICE agent could not be created");
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "controlling-mode", TRUE, nullptr);
  for (const auto& text : options_.localAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, text.c_str())) return fail("bad local address " + text);
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return fail("ICE stream could not be created");
  if (options_.minPort != 0 || options_.maxPort != 0) {
    nice_agent_set_port_range(agent_, stream_, kComponent, options_.minPort, options_.maxPort);
  }
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(gatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(componentState), this);
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), received, this);
  return {};
}

IceAgent::~IceAgent() {
  loop_.run([this] {
    if (!agent_) return;
    nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    g_object_unref(agent_);
    agent_ = nullptr;
  });
}

void IceAgent::setControlling(bool controlling) {
  loop_.run([&] { g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr); });
}

Result<LocalIce> IceAgent::gather(const Context& ctx) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = !gatheringStarted_;
    gatheringStarted_ = true;
  }
  if (first) {
    std::optional<std::string> stunIp;
    std::uint16_t stunPort = 0;
    for (const auto& s : options_.stunServers) {
      if ((stunIp = resolve(s))) {
        stunPort = s.port;
        break;
      }
      log::warn("webrtc: STUN server not found", "host", s.host);
    }
    bool started = false;
    loop_.run([&] {
      if (stunIp) g_object_set(agent_, "stun-server", stunIp->c_str(), "stun-server-port", guint{stunPort}, nullptr);
      started = nice_agent_gather_candidates(agent_, stream_);
    });
    if (!started) {
      std::lock_guard lk(mu_);
      gatheringDone_ = true;
      gathered_.notify_all();
      return fail("ICE candidates could not be gathered (no usable local address or port)");
    }
  }
  {
    Context::Subscription wake = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      gathered_.notify_all();
    });
    std::unique_lock lk(mu_);
    gathered_.wait(lk, [&] { return gatheringDone_ || ctx.done(); });
  }

  LocalIce local;
  loop_.run([&] {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
      local.ufrag = takeGString(ufrag);
      local.pwd = takeGString(pwd);
    }
    GSList* candidates = nice_agent_get_local_candidates(agent_, stream_, kComponent);
    for (GSList* i = candidates; i; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      std::string line = takeGString(nice_agent_generate_local_candidate_sdp(agent_, c));
      if (line.starts_with(kCandidatePrefix)) local.candidates.push_back(line.substr(kCandidatePrefix.size()));
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (NiceCandidate* d = nice_agent_get_default_local_candidate(agent_, stream_, kComponent)) {
      local.defaultAddress = addressText(d->addr);
      local.defaultPort = static_cast<std::uint16_t>(nice_address_get_port(&d->addr));
      nice_candidate_free(d);
    }
  });
  if (local.candidates.empty()) return fail("no ICE candidate could be gathered");
  return local;
}

Error IceAgent::setRemote(const IceDescription& remote) {
  if (remote.ufrag.empty() || remote.pwd.empty()) return fail("ICE credentials missing");
  Error e;
  loop_.run([&] {
    if (remote.lite) g_object_set(agent_, "controlling-mode", TRUE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(), remote.pwd.c_str())) {
      e = fail("ICE credentials refused");
      return;
    }
    GSList* list = nullptr;
    for (const auto& value : remote.candidates) {
      std::string line = std::string(kCandidatePrefix) + value;
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
      if (!c) continue;  // a host name (mDNS) or a form this agent does not read
      if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || c->component_id != kComponent) {
        nice_candidate_free(c);
        continue;
      }
      list = g_slist_append(list, c);
    }
    if (!list) {
      e = fail("no usable ICE candidate in the peer's description");
      return;
    }
    int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added <= 0) e = fail("the peer's ICE candidates were refused");
  });
  return e;
}

void IceAgent::send(std::span<const std::uint8_t> packet) {
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(packet.size()),
                  reinterpret_cast<const gchar*>(packet.data()));
}

void IceAgent::onGatheringDone() {
  std::lock_guard lk(mu_);
  gatheringDone_ = true;
  gathered_.notify_all();
}

void IceAgent::onComponentState(guint state) {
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
    default:
      return;
  }
  {
    std::lock_guard lk(mu_);
    if (next == state_) return;
    state_ = next;
  }
  if (onState_) onState_(next);
}

void IceAgent::gatheringDone(NiceAgent*, guint, gpointer self) { static_cast<IceAgent*>(self)->onGatheringDone(); }

void IceAgent::componentState(NiceAgent*, guint, guint component, guint state, gpointer self) {
  if (component == kComponent) static_cast<IceAgent*>(self)->onComponentState(state);
}

void IceAgent::received(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  auto* a = static_cast<IceAgent*>(self);
  if (a->onReceive_) a->onReceive_({reinterpret_cast<const std::uint8_t*>(buf), len});
}

}  // namespace tesk::media::webrtc
