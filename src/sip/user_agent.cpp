#include "sip/user_agent.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/log_throttle.hpp"
#include "base/reaper.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "sip/dns.hpp"
#include "sip/extensions.hpp"
#include "sip/session_body.hpp"
#include "sip/ids.hpp"
#include "sip/io.hpp"
#include "sip/tls_context.hpp"
#include "sip/transaction_layer.hpp"
#include "sip/transport.hpp"

namespace tesk::sip {

namespace {

constexpr const char* kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER";

// Request handlers of one agent: a handler that blocks holds one worker, and a flood of requests waits in
// the queue or is told to come back later, never costing a thread each.
constexpr std::size_t kHandlerWorkers = 8;
constexpr std::size_t kHandlerQueue = 64;
constexpr const char* kRetryAfterSeconds = "5";
// How long a next hop's name is taken to lead where it led last time.
constexpr auto kResolvedFor = std::chrono::minutes(5);

log::Throttle& busyLog() {
  static log::Throttle t(std::chrono::seconds(10));
  return t;
}

// The address a server reported for us in the top Via of its answer, and the local port it applies to.
struct SeenAddress {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t localPort = 0;
};

}  // namespace

struct UserAgent::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UserAgentConfig c) : config(std::move(c)) {}
  ~Impl() {
    close();
    handlers.shutdown();
  }

  UserAgentConfig config;
  IoThread io;
  WorkerPool handlers{{.workers = kHandlerWorkers, .queueLimit = kHandlerQueue}};
  Context alive = Context::background().withCancel();

  mutable std::mutex mu;  // the fields below, up to the I/O-thread ones
  TransportOptions options;
  RequestFilter filter;
  std::map<Transport, SeenAddress> seen;
  bool opened = false;
  Context::Subscription serving;
  // Where next hops' names led lately: a refresh, a BYE or the un-REGISTER at a quit need not wait for a name
  // server again (it may be slow, or gone with the network). Kept a few minutes while the server answers;
  // dropped as soon as a request to it goes unanswered or no address of it can be reached, since the name
  // may lead to a standby server by now.
  struct Resolved {
    std::vector<NetAddress> addresses;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Resolved> resolved;

  // I/O thread only.
  std::shared_ptr<TransportLayer> transport;
  std::shared_ptr<TransactionLayer> transactions;

  bool closed() const { return alive.done(); }

  // Forgets where key led when that was to `to` (a newer look-up may have replaced it already).
  void forgetNextHop(const std::string& key, const NetAddress& to) {
    std::lock_guard lk(mu);
    auto it = resolved.find(key);
    if (it == resolved.end()) return;
    const auto& list = it->second.addresses;
    if (std::find(list.begin(), list.end(), to) != list.end()) resolved.erase(it);
  }

  // I/O thread: the layers, made when first needed with the options of that moment.
  Error ensureOpen() {
    if (closed()) return fail("user agent closed");
    if (transport) return {};
    TransportConfig tc;
    {
      std::lock_guard lk(mu);
      opened = true;
      tc.bindHost = options.bindHost;
      tc.bindPort = options.bindPort;
    }
    if (config.tls) tc.tls = *config.tls;
    transactions = std::make_shared<TransactionLayer>(io.context(), config.timers);
    std::weak_ptr<Impl> weak = weak_from_this();
    transport = TransportLayer::create(
        io.context(), tc,
        [weak](std::string bytes, FlowPtr from) {
          if (auto self = weak.lock(); self && self->transactions) self->transactions->receive(std::move(bytes), from);
        },
        [weak](const Flow* flow, Error why) {
          if (auto self = weak.lock(); self && self->transactions) self->transactions->flowClosed(flow, why);
        });
    transactions->setResponseWatcher([weak](const Message& response, const Flow& from) {
      if (auto self = weak.lock()) self->learnAddress(response, from);
    });
    return {};
  }

  // Contact rewriting: remember the address and port the server saw in the top Via of its answer.
  void learnAddress(const Message& response, const Flow& from) {
    auto via = response.topVia();
    if (!via) return;
    SeenAddress a;
    a.host = std::string(via->params.get("received").value_or(via->host));
    auto rport = via->params.get("rport").value_or("");
    a.port = via->port.value_or(defaultPort(from.transport()));
    if (!rport.empty()) {
      try {
        a.port = static_cast<std::uint16_t>(std::stoul(std::string(rport)));
      } catch (...) {
      }
    }
    a.localPort = from.local().port;
    std::lock_guard lk(mu);
    seen[from.transport()] = a;
  }

  // The port we announce for a flow: the listening one where there is one, else the connection's own.
  std::uint16_t announcedPort(const Flow& flow) const {
    if (flow.transport() == Transport::Udp || flow.transport() == Transport::Tcp) {
      auto l = transport->listening(flow.transport());
      if (l.port != 0) return l.port;
    }
    return flow.local().port;
  }

  // I/O thread: host and port for Via and Contact over flow.
  std::pair<std::string, std::uint16_t> localAddress(const Flow& flow) const {
    std::lock_guard lk(mu);
    std::string host = options.externalHost.empty() ? flow.local().ip.to_string() : options.externalHost;
    return {host, announcedPort(flow)};
  }

  NameAddr contactFor(std::string_view user, const Flow& flow) const {
    auto [host, port] = localAddress(flow);
    {
      std::lock_guard lk(mu);
      auto it = seen.find(flow.transport());
      if (options.rewriteContact && it != seen.end() && it->second.localPort == flow.local().port) {
        host = it->second.host;
        port = it->second.port;
      }
    }
    return makeContact(user, host, port, flow.transport());
  }

  static NameAddr makeContact(std::string_view user, std::string host, std::uint16_t port, Transport t) {
    NameAddr c;
    c.uri = Uri::sip(user, host, port == 0 ? std::nullopt : std::optional<std::uint16_t>(port));
    if (t != Transport::Udp) c.uri.params.set("transport", transportName(t));
    return c;
  }

  // I/O thread: completes the request for sending over flow.
  void prepare(Message& req, const Flow& flow, const RequestOptions& opts) {
    auto [host, port] = localAddress(flow);
    Via via;
    via.transport = std::string(viaTransportName(flow.transport()));
    via.host = host;
    via.port = port;
    via.params.set("branch", newBranch());
    via.params.setFlag("rport");
    req.removeHeader("Via");
    req.headers().prepend("Via", via.str());
    if (!req.hasHeader("Max-Forwards")) req.appendHeader("Max-Forwards", "70");
    auto from = req.from();
    if (!req.hasHeader("From")) {
      NameAddr f;
      f.displayName = config.name;
      f.uri = Uri::sip(config.name, config.hostName);
      f.params.set("tag", newTag());
      req.appendHeader("From", f.str());
    } else if (from && from->tag().empty()) {
      from->params.set("tag", newTag());
      req.setHeader("From", from->str());
    }
    if (!req.hasHeader("To")) {
      NameAddr to;
      to.uri = req.requestUri();
      req.appendHeader("To", to.str());
    }
    if (!req.hasHeader("Call-ID")) req.appendHeader("Call-ID", newCallId());
    if (!req.hasHeader("CSeq")) req.appendHeader("CSeq", CSeq{1, req.method()}.str());
    if (opts.contactUser) req.setHeader("Contact", contactFor(*opts.contactUser, flow).str());
  }

  // A request's way out of the I/O thread: the filter and handler run on one of the handler workers; with
  // all of them busy and the queue full the request is refused on the spot.
  void dispatch(std::shared_ptr<ServerTransactionImpl> tx, const RequestHandler& handler) {
    // Before anything may ring or answer: a request that needs an extension we lack gets no further.
    if (refuseUnsupportedExtensions(*tx)) return;
    RequestHandler base = [handler](std::shared_ptr<ServerTransaction> t) {
      if (t->method() == "ACK") {
        if (handler) handler(t);
        return;
      }
      if (t->method() == "OPTIONS") {
        Message ok = t->makeResponse(200, "OK");
        ok.appendHeader("Allow", kAllow);
        ok.appendHeader("Accept", kAcceptedBodies);
        t->respond(std::move(ok));
        return;
      }
      if (handler) return handler(t);
      Message no = t->makeResponse(405, "Method Not Allowed");
      no.appendHeader("Allow", kAllow);
      t->respond(std::move(no));
    };
    RequestFilter f;
    {
      std::lock_guard lk(mu);
      f = filter;
    }
    RequestHandler top = f ? f(base) : base;
    Error err = handlers.post([top = std::move(top), tx] {
      top(tx);
      // A handler that gave no final answer leaves the peer waiting; this one is dropped if it did. An
      // INVITE may ring on after its handler: the dialog that keeps it answers it, or refuses it when let go.
      if (tx->method() != "INVITE") tx->respond(500, "Server Internal Error");
    });
    if (!err) return;
    if (auto held = busyLog().pass()) {
      log::warn("sip: request refused, handlers busy", "method", tx->method(), "err", err, "held_back",
                std::to_string(*held));
    }
    if (tx->method() == "ACK") return;
    Message busy = tx->makeResponse(503, "Service Unavailable");
    busy.appendHeader("Retry-After", kRetryAfterSeconds);
    tx->respond(std::move(busy));
  }

  void close() {
    if (closed()) return;
    {
      std::lock_guard lk(mu);
      serving.reset();
    }
    alive.cancel();
    io.call([this] {
      if (transactions) transactions->close();
      if (transport) transport->close();
      return 0;
    });
  }
};

Result<std::shared_ptr<UserAgent>> UserAgent::create(UserAgentConfig config) {
  if (config.tls) {
    auto ctx = makeClientTlsContext(*config.tls);
    if (!ctx) return ctx.error();
  }
  Impl* made = nullptr;
  try {
    made = new Impl(std::move(config));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the SIP I/O thread: ") + e.what());
  }
  // The last owner may be let go on the I/O thread or a handler worker, which the destructor joins.
  std::shared_ptr<Impl> impl(made, [](Impl* p) {
    if (!p->io.onThisThread() && !p->handlers.onWorkerThread()) {
      delete p;
      return;
    }
    if (Error err = releaseElsewhere([p] { delete p; })) log::error("sip: user agent not released", "err", err);
  });
  return std::shared_ptr<UserAgent>(new UserAgent(std::move(impl)));
}

UserAgent::~UserAgent() { impl_->close(); }

const UserAgentConfig& UserAgent::config() const { return impl_->config; }

Error UserAgent::setTransport(TransportOptions options) {
  if (!parseTransport(options.transport)) return fail("unsupported transport \"" + options.transport + "\"");
  std::lock_guard lk(impl_->mu);
  if (impl_->opened) return fail("the transport of this user agent is already open");
  impl_->options = std::move(options);
  return {};
}

TransportOptions UserAgent::transportOptions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->options;
}

void UserAgent::setRequestFilter(RequestFilter filter) {
  std::lock_guard lk(impl_->mu);
  impl_->filter = std::move(filter);
}

Error UserAgent::serve(const Context& ctx, RequestHandler handler) {
  auto impl = impl_;
  auto t = parseTransport(transportOptions().transport);
  if (!t) return fail("unsupported transport \"" + transportOptions().transport + "\"");
  std::weak_ptr<Impl> weak = impl;
  Error err = impl->io.call([&]() -> Error {
    if (auto e = impl->ensureOpen()) return e;
    if (auto e = impl->transport->listen(*t)) return e;
    impl->transactions->setRequestSink(ctx, [weak, handler](std::shared_ptr<ServerTransactionImpl> tx) {
      if (auto self = weak.lock()) self->dispatch(std::move(tx), handler);
    });
    return {};
  });
  if (err) return err;
  auto stop = ctx.onDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->io.post([weak] {
      if (auto s = weak.lock(); s && s->transactions) s->transactions->setRequestSink(Context::background(), nullptr);
    });
  });
  std::lock_guard lk(impl->mu);
  impl->serving = std::move(stop);
  return {};
}

NameAddr UserAgent::contact(std::string_view user) const {
  auto impl = impl_;
  auto listening = impl->io.call([impl] {
    std::map<Transport, std::uint16_t> ports;
    if (impl->transport) {
      for (auto t : {Transport::Udp, Transport::Tcp}) ports[t] = impl->transport->listening(t).port;
    }
    return ports;
  });
  std::lock_guard lk(impl->mu);
  auto t = parseTransport(impl->options.transport).value_or(Transport::Udp);
  if (auto it = impl->seen.find(t); impl->options.rewriteContact && it != impl->seen.end()) {
    return Impl::makeContact(user, it->second.host, it->second.port, t);
  }
  std::string host = !impl->options.externalHost.empty() ? impl->options.externalHost
                     : !impl->options.bindHost.empty()   ? impl->options.bindHost
                                                         : "127.0.0.1";
  auto port = listening[t] != 0 ? listening[t] : impl->options.bindPort;
  return Impl::makeContact(user, host, port, t);
}

namespace {

// The late answers of one INVITE: once request() has returned, 2xx answers go to the caller's handler, on
// the agent's handler workers.
struct LateAnswers {
  std::mutex mu;
  bool returned = false;
  std::function<void(const Message&)> fn;
  std::weak_ptr<UserAgent::Impl> agent;

  void deliver(const Message& m) {
    if (!fn || m.status() < 200 || m.status() >= 300) return;
    auto impl = agent.lock();
    if (!impl) return;
    // Dropped when the workers are saturated: the far end repeats its 2xx until it is acknowledged.
    if (Error err = impl->handlers.post([fn = fn, m] { fn(m); })) {
      if (auto held = busyLog().pass()) {
        log::warn("sip: late answer dropped, handlers busy", "err", err, "held_back", std::to_string(*held));
      }
    }
  }
};

}  // namespace

namespace {

// The transport a URI names (RFC 3261 12.2.1.1, RFC 3263 4.1): its transport parameter, TLS for a sips URI;
// `own` (the agent's) when it names none. RFC 7118 names WebSocket "ws" whether secured or not: over the
// agent's WSS, or in a sips URI, it stays secure.
std::string transportOf(const Uri& uri, const std::string& own) {
  std::string named = text::toLower(uri.params.get("transport").value_or(""));
  const bool secure = uri.scheme == "sips" || text::equalsIgnoreCase(own, "wss");
  if (named == "ws" && secure) return "wss";
  if (uri.scheme == "sips" && named != "wss") return "tls";
  return named.empty() ? own : named;
}

// A flow to the next hop of request: the destination given, else the first Route, else the Request-URI.
// nextHop is set to the key of the address cache the flow's address came from.
Result<FlowPtr> connectFor(const std::shared_ptr<UserAgent::Impl>& impl, const Context& wait, const Message& request,
                           const UserAgent::RequestOptions& options, std::string& nextHop) {
  std::string name;
  {
    std::lock_guard lk(impl->mu);
    name = impl->options.transport;
  }

  // The next hop: the destination given, else the first Route, else the Request-URI. A URI goes over the
  // transport it names.
  std::string host;
  std::optional<std::uint16_t> port;
  if (!options.destination.empty()) {
    if (auto err = parseHostPort(options.destination, host, port)) return err.wrap("bad destination");
  } else if (auto route = request.headers().first("Route")) {
    auto r = NameAddr::parse(*route);
    if (!r) return r.error().wrap("bad Route");
    host = r->uri.host;
    port = r->uri.port;
    name = transportOf(r->uri, name);
  } else {
    if (!request.requestUri().isSip()) return fail("cannot send to " + request.requestUri().str());
    host = request.requestUri().host;
    port = request.requestUri().port;
    name = transportOf(request.requestUri(), name);
  }
  auto t = parseTransport(name);
  if (!t) return fail("unsupported transport \"" + name + "\"");

  const std::string key = name + " " + host + " " + std::to_string(port.value_or(0));
  nextHop = key;
  std::vector<NetAddress> addresses;
  {
    std::lock_guard lk(impl->mu);
    if (auto it = impl->resolved.find(key); it != impl->resolved.end()) {
      if (std::chrono::steady_clock::now() < it->second.until) addresses = it->second.addresses;
    }
  }
  // Where the name led before is tried first; when none of it can be reached, the name is asked again.
  const bool cached = !addresses.empty();
  for (int pass = cached ? 0 : 1; pass < 2; ++pass) {
    if (pass == 1) {
      auto found = impl->config.resolve ? impl->config.resolve(wait, host, port.value_or(0), *t)
                                        : resolveServer(wait, host, port.value_or(0), *t);
      if (!found) return found.error();
      addresses = std::move(*found);
      std::lock_guard lk(impl->mu);
      impl->resolved[key] = {addresses, std::chrono::steady_clock::now() + kResolvedFor};
    }
    Error lastErr = fail(ErrorKind::HostNotFound, "no address for " + host);
    for (const auto& address : addresses) {
      Promise<FlowPtr> connected;
      impl->io.post([impl, t, address, host, connected] {
        if (auto err = impl->ensureOpen()) return connected.set(err);
        impl->transport->connect(*t, address, host, [connected](Result<FlowPtr> r) { connected.set(std::move(r)); });
      });
      auto r = connected.wait(wait);
      if (r) return r;
      lastErr = r.error();
      if (wait.done()) return lastErr;
    }
    {
      std::lock_guard lk(impl->mu);
      impl->resolved.erase(key);
    }
    if (pass == 1) return lastErr;
  }
  return fail(ErrorKind::HostNotFound, "no address for " + host);
}

}  // namespace

Result<Message> UserAgent::request(const Context& ctx, Message& request, const RequestOptions& options) {
  auto impl = impl_;
  if (impl->closed()) return fail("user agent closed");
  // Waits end when the caller's context ends or the agent closes.
  Context wait = ctx.withCancel();
  auto onClose = impl->alive.onDone([wait] { wait.cancel(); });
  auto outcome = [&](Error err) -> Error {
    if (impl->closed() && !ctx.done()) return fail("user agent closed");
    return ctx.done() ? ctx.err() : err;
  };

  // One sending over a flow to the next hop; connectionLost tells that its connection broke unanswered.
  auto once = [&](bool& connectionLost) -> Result<Message> {
    std::string nextHop;
    auto flow = connectFor(impl, wait, request, options, nextHop);
    if (!flow) return outcome(flow.error());

    // An answer, or the failure that ends the transaction without one.
    struct Event {
      Message response;
      Error failure;
    };
    Mailbox<Event> events;
    auto late = std::make_shared<LateAnswers>();
    late->fn = options.onLateAnswer;
    late->agent = impl;
    auto tx = impl->io.call([&]() -> ClientTransactionPtr {
      if (impl->closed()) return nullptr;
      impl->prepare(request, **flow, options);
      ClientTransaction::Callbacks cb;
      auto sent = options.onTaken ? std::make_shared<const Message>(request) : nullptr;
      cb.onResponse = [events, late, taken = options.onTaken, sent](const Message& m) {
        if (taken) taken(*sent, m);
        {
          std::lock_guard lk(late->mu);
          if (!late->returned) return events.push(Event{m, {}});
        }
        late->deliver(m);
      };
      cb.onFailure = [events](Error e) { events.push(Event{{}, std::move(e)}); };
      auto started = impl->transactions->start(request, *flow, std::move(cb));
      if (started && options.onSent) options.onSent((*flow)->remote());
      return started;
    });
    if (!tx) return fail("user agent closed");

    // From here on answers nobody waits for go to the late handler, those already queued included.
    struct Handover {
      Mailbox<Event>& events;
      std::shared_ptr<LateAnswers> late;
      ~Handover() {
        {
          std::lock_guard lk(late->mu);
          late->returned = true;
        }
        Context none = Context::background().withCancel();
        none.cancel();
        while (auto ev = events.pop(none)) {
          if (!ev->failure) late->deliver(ev->response);
        }
      }
    } handover{events, late};

    // A next hop that leaves a request unanswered (a time-out, our own deadline, an ICMP error, a closed
    // connection) may be a server that is gone: its name is asked again next time.
    bool heard = false;
    auto unanswered = [&] {
      if (!heard && !impl->closed()) impl->forgetNextHop(nextHop, (*flow)->remote());
    };
    for (;;) {
      auto ev = events.pop(wait);
      if (!ev) {
        if (tx->isInvite()) tx->cancel();
        unanswered();
        return outcome(ev.error());
      }
      if (ev->failure) {
        // A connection that broke before any answer is no answer from the server (RFC 3263 4.3).
        connectionLost = !heard && isReliable((*flow)->transport()) && !impl->io.call([&] { return (*flow)->open(); });
        heard = false;
        unanswered();
        return ev->failure;
      }
      heard = true;
      auto& response = ev->response;
      if (response.status() < 200) {
        if (options.onProvisional) options.onProvisional(response);
        continue;
      }
      return response;
    }
  };
  // The same request once more over a new connection, to where the name leads now.
  bool connectionLost = false;
  auto r = once(connectionLost);
  if (r || !connectionLost || wait.done()) return r;
  return once(connectionLost);
}

Error UserAgent::sendAck(const Context& ctx, Message& ack, const RequestOptions& options) {
  auto impl = impl_;
  if (impl->closed()) return fail("user agent closed");
  Context wait = ctx.withCancel();
  auto onClose = impl->alive.onDone([wait] { wait.cancel(); });
  std::string nextHop;
  auto flow = connectFor(impl, wait, ack, options, nextHop);
  if (!flow) return ctx.done() ? ctx.err() : flow.error();
  Promise<Done> sent;
  impl->io.post([impl, ack, flow = *flow, options, sent]() mutable {
    if (impl->closed()) return sent.set(fail("user agent closed"));
    impl->prepare(ack, *flow, options);
    flow->send(ack.str(), [sent](Error err) {
      if (err) return sent.set(err);
      sent.set(Done{});
    });
  });
  auto r = sent.wait(wait);
  return r ? Error() : r.error();
}

void UserAgent::close() { impl_->close(); }

Error UserAgent::run(std::function<void()> job) { return impl_->handlers.post(std::move(job)); }

}  // namespace tesk::sip
