// Connection attempts: a new user agent per attempt, the REGISTER, its refreshes and the retries.
#include <cerrno>
#include <cstdio>

#include "base/log.hpp"
#include "base/text.hpp"
#include "phone/connection_key.hpp"
#include "phone/phone.hpp"
#include "phone/request_filter.hpp"
#include "phone/retry.hpp"
#include "phone/server_address.hpp"
#include "phone/status_text.hpp"
#include "phone/user_agent.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/register.hpp"
#include "sip/user_agent.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

struct Phone::Attempt {
  Context ctx = Context::background();
  bool ended = false;  // set under the phone lock by Disconnect, so a late task never installs its agent
  bool awaitsPort = false;  // under the phone lock: serving failed, a replaced line closing may free the port
  bool keepLine = false;  // may register on the current line when it was made for the same settings and route
  // With keepLine: removes the binding of the attempt this one replaced, should this one need a new line
  // after all; under the phone lock. Whoever takes it runs it.
  std::function<void()> oldBinding;
  std::string transport;
  std::string host;
  int64_t port = 0;
  config::Settings settings;
  std::shared_ptr<sip::RegisterSequence> sequence;
  // A REGISTER on its way, or one the server took whose removal is not yet unregister_'s; under the phone
  // lock. Disconnect removes its binding, since the server may hold one.
  std::shared_ptr<sip::RegisterTransaction> pending;
};

namespace {
// What names one registration on the server: a change of any of these starts a new Call-ID.
std::string registrationIdentity(const config::Account& acct, const std::string& transport) {
  return acct.Username + '\n' + acct.AuthUsername + '\n' + acct.Domain + '\n' + acct.Server + '\n' + transport;
}
}  // namespace

void Phone::Connect() { connect(false); }

void Phone::connect(bool keepLine) {
  std::lock_guard conn(connMu_);
  connectLocked(keepLine);
}

void Phone::connectLocked(bool keepLine) {
  config::Settings s = settings();
  const config::Account& acct = s.Account;
  const bool usable = acct.Enabled && !acct.Username.empty() && !acct.Domain.empty();
  const std::string portProblem = usable ? accountPortProblem(acct) : std::string();
  bool fresh;
  {
    std::lock_guard lk(mu_);
    fresh = failures_ == 0;
  }
  // A fresh attempt is told as soon as the old one can set no status: letting go of its server may take a while.
  const bool announce = usable && portProblem.empty() && fresh;
  std::optional<std::function<void()>> kept =
      endAttempt(keepLine && usable ? std::optional(lineKey(s)) : std::nullopt, announce);
  if (!acct.Enabled) {
    setStatus("offline", "Conta desativada");
    return;
  }
  if (acct.Username.empty() || acct.Domain.empty()) {
    setStatus("offline", "Configure sua conta SIP");
    return;
  }
  // Nothing is sent until the field is corrected: no retry, the next change of the settings connects.
  if (!portProblem.empty()) {
    setStatus("error", portProblem);
    return;
  }
  auto a = std::make_shared<Attempt>();
  a->keepLine = kept.has_value();
  if (kept) a->oldBinding = std::move(*kept);
  a->transport = acct.Transport.empty() ? "udp" : text::toLower(acct.Transport);
  HostPort server = splitHostPort(acct.Server.empty() ? acct.Domain : acct.Server, defaultPort(a->transport));
  a->host = server.host;
  a->port = server.port;
  a->ctx = life_.withCancel();
  a->settings = std::move(s);
  const std::string identity = registrationIdentity(a->settings.Account, a->transport);
  int64_t failures;
  {
    std::lock_guard lk(mu_);
    if (!regSequence_ || regSequenceKey_ != identity) {
      regSequence_ = std::make_shared<sip::RegisterSequence>();
      regSequenceKey_ = identity;
    }
    a->sequence = regSequence_;
    attempt_ = a;
    srvHost_ = a->host;
    srvPort_ = a->port;
    failures = failures_;
  }
  if (failures == 0 && !announce) setStatus("connecting", "Conectando…");
  if (Error err = tasks_.spawn([this, a] { registrationTask(a); })) setStatus("error", "Erro: " + plainCause(err));
}

void Phone::Disconnect() { (void)endAttempt(std::nullopt, false); }

std::optional<std::function<void()>> Phone::endAttempt(const std::optional<std::string>& keepFor, bool announce) {
  std::function<void()> unregister;
  std::function<void()> earlier;
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<Line> line;
  std::shared_ptr<sip::RegisterTransaction> pending;
  bool keep;
  {
    std::lock_guard lk(mu_);
    unregister = std::move(unregister_);
    unregister_ = nullptr;
    attempt = std::move(attempt_);
    attempt_.reset();
    keep = keepFor && line_ && !line_->retired && line_->key.starts_with(*keepFor + '\n');
    if (!keep) {
      ua_.reset();
      dg_.reset();
      line = std::move(line_);
      line_.reset();
    }
    if (attempt) {
      attempt->ended = true;
      pending = std::move(attempt->pending);
      earlier = std::move(attempt->oldBinding);
    }
  }
  if (announce) setStatus("connecting", "Conectando…");
  // A REGISTER cut short may still have reached the server: without its removal its binding would stay
  // there, and calls would go to an address nobody serves until it expires. (One that never went out sends
  // nothing.) The sequence's rising CSeq keeps a late removal from undoing a newer REGISTER.
  auto removeBinding = [earlier, unregister, pending] {
    if (earlier) earlier();
    if (unregister) unregister();
    if (pending) (void)pending->unregister(Context::background(), 1500ms);
  };
  if (keep) {
    // The next REGISTER on the kept line names the same address of record and contact, so it takes the
    // binding over: removing it first would only leave the phone unreachable meanwhile. The next attempt
    // removes it after all if its route turns out to need another line.
    if (attempt) attempt->ctx.cancel();
    return removeBinding;
  }
  if (earlier) earlier();
  if (unregister) unregister();
  if (attempt) attempt->ctx.cancel();
  if (pending) (void)pending->unregister(Context::background(), 1500ms);
  if (line) retireLine(std::move(line));  // its calls keep it until they end
  return std::nullopt;
}

void Phone::registrationTask(std::shared_ptr<Attempt> a) {
  auto hook = [this](std::string_view point) {
    if (opts_.registrationHook) opts_.registrationHook(point);
  };
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } atEnd{[&] { hook("ended"); }};
  const config::Account& acct = a->settings.Account;
  // Without a route the agent binds to loopback; the watcher reconnects once a route appears.
  const std::string local = route(a->host, a->port).valueOr(std::string(kNoRouteAddress));

  const std::string key = lineKey(a->settings) + '\n' + local;
  std::shared_ptr<Line> line;
  {
    std::lock_guard lk(mu_);
    if (a->ended || a->ctx.done()) return;
    if (a->keepLine && line_ && !line_->retired && line_->key == key) {
      line = line_;
      a->oldBinding = nullptr;  // the REGISTER on the same line takes the binding over
    }
  }
  std::shared_ptr<sip::UserAgent> ua = line ? line->ua : nullptr;
  if (!line) {
    auto opened = openLine(a, local);
    if (!opened) {
      a->ctx.cancel();
      setStatus("error", "Erro: " + plainCause(opened.error()), a.get());
      return;
    }
    line = *opened;
    ua = line->ua;
    std::shared_ptr<Line> replaced;
    std::function<void()> oldBinding;
    {
      std::lock_guard lk(mu_);
      if (a->ended || a->ctx.done()) {
        ua->close();
        return;
      }
      ua_ = ua;
      dg_ = line->dg;
      replaced = std::exchange(line_, line);
      boundIP_ = local;
      oldBinding = std::move(a->oldBinding);
    }
    // A kept line that no longer fits (the route changed): its binding goes, through it, before it is
    // retired; its calls keep it.
    if (oldBinding) oldBinding();
    if (replaced) retireLine(std::move(replaced));

    Error serveErr = acct.LocalPort < 0 || acct.LocalPort > 65535
                         ? fail(ErrorKind::InvalidLocalPort, "invalid local port " + std::to_string(acct.LocalPort))
                         : line->dg->serve(line->serving, incomingHandler(line));
    if (serveErr) {
      retryWhenPortFree(a, serveErr);
      return;
    }
    std::lock_guard lk(mu_);
    line->key = key;  // only a line that serves is ever kept
  }

  HostPort domain = splitHostPort(acct.Domain, 0);
  sip::Uri recipient = sip::Uri::sip(acct.Username, domain.host,
                                     domain.port ? std::optional<uint16_t>(static_cast<uint16_t>(domain.port))
                                                 : std::nullopt);
  sip::RegisterOptions regOpts;
  regOpts.authUser = acct.AuthUsername.empty() ? acct.Username : acct.AuthUsername;
  regOpts.password = acct.Password;
  if (!acct.Server.empty()) regOpts.proxyAddress = joinHostPort(a->host, a->port);
  const RegistrationTiming timing = registrationTiming(a->transport, acct.RegisterExpires);
  regOpts.expiry = timing.expiry;
  const std::chrono::milliseconds interval = timing.refresh;
  const std::string userAgent = userAgentHeader(acct.UserAgent);

  regOpts.sequence = a->sequence;
  regOpts.server = line->server;

  // Only the current attempt may change the phone: one that a newer attempt replaced leaves quietly.
  auto current = [&] { return attempt_ == a; };
  for (;;) {
    if (a->ctx.done()) return;
    Error err;
    std::optional<std::chrono::seconds> serverDelay;
    auto txResult = sip::RegisterTransaction::create(a->ctx, ua, recipient, regOpts);
    if (!txResult) {
      err = txResult.error();
    } else {
      std::shared_ptr<sip::RegisterTransaction> tx = *txResult;
      tx->request().appendHeader("User-Agent", userAgent);
      {
        std::lock_guard lk(mu_);
        if (!current()) return;
        a->pending = tx;
      }
      err = tx->registerWithin(a->ctx, 2 * opts_.requestTimeout);
      serverDelay = tx->retryAfter();
      if (err && !a->ctx.done()) {
        std::lock_guard lk(mu_);
        a->pending.reset();  // answered or given up on: nothing of it is taken to be bound
      }
      if (!err) {
        hook("registered");
        {
          std::lock_guard lk(mu_);
          if (!current()) return;  // Disconnect took it as pending and removes its binding
          failures_ = 0;
          a->pending.reset();
          unregister_ = [tx] { tx->unregister(Context::background(), 1500ms); };
        }
        setStatus("online", "Disponível", a.get());
        err = keepRegistered(a->ctx, *tx, interval);
        serverDelay = tx->retryAfter();
        hook("kept");
        std::lock_guard lk(mu_);
        if (current()) unregister_ = nullptr;
      }
    }

    if (a->ctx.done()) return;
    int64_t n;
    {
      std::lock_guard lk(mu_);
      if (!current()) return;
      n = ++failures_;
    }
    auto delay = retryDelay(n, err, serverDelay);
    log::warn("registro falhou", "tentativa", n, "err", err, "nova_tentativa", std::to_string(delay.count()) + "s");
    char textBuf[512];
    std::snprintf(textBuf, sizeof textBuf, "Sem registro: %s — nova tentativa em %llds", friendlyErr(err, serverField(acct)).c_str(),
                  static_cast<long long>(delay.count()));
    setStatus("error", textBuf, a.get());
    kick_.waitUntil(clock_, a->ctx, clock_.now() + delay);
    if (a->ctx.done()) return;
    if (hasCalls()) continue;  // keep the agent that carries the calls' dialogs
    startFreshAttempt(a);
    return;
  }
}

Result<std::shared_ptr<Phone::Line>> Phone::openLine(const std::shared_ptr<Attempt>& a, const std::string& local) {
  const config::Account& acct = a->settings.Account;
  sip::UserAgentConfig uaConfig;
  uaConfig.name = acct.Username;
  uaConfig.hostName = domainHost(acct.Domain);
  if (a->transport == "tls" || a->transport == "wss") {
    sip::TlsSettings tls;
    tls.serverName = a->host;
    tls.insecure = acct.TLSInsecure;
    uaConfig.tls = tls;
  }
  auto created = sip::UserAgent::create(uaConfig);
  if (!created) return created.error();
  std::shared_ptr<sip::UserAgent> ua = *created;

  sip::DialogOptions options;
  options.transport.transport = a->transport;
  options.transport.bindHost = local;
  options.transport.externalHost = local;
  options.transport.rewriteContact = true;
  options.externalMediaAddress = a->settings.Network.ExternalIP;  // used only when it is an address
  options.sdesSrtp = acct.MediaEncryption == "sdes";
  options.sipsOverTls = false;
  options.username = acct.AuthUsername.empty() ? acct.Username : acct.AuthUsername;
  options.password = acct.Password;
  auto server = std::make_shared<sip::AccountServer>();
  options.server = server;
  options.beforeAnswerSent = opts_.beforeAnswerSent;
  options.clock = &clock_;
  if (acct.LocalPort >= 0 && acct.LocalPort <= 65535) options.transport.bindPort = static_cast<uint16_t>(acct.LocalPort);
  // Our Contact names the account's user (the REGISTER's and the dialogs'), as the agent's From does.
  auto dg = sip::DialogLayer::create(ua, options, sip::MediaConfig{codecs()}, lineFilter({acct.Username, uaConfig.name}));
  return std::make_shared<Line>(ua, dg, life_.withCancel(), std::move(server));
}

void Phone::retryWhenPortFree(const std::shared_ptr<Attempt>& a, const Error& serveErr) {
  // Mostly a fixed port that a replaced line still holds for its call: its closing ends the wait.
  int64_t n;
  bool heldByOurCall;
  {
    std::lock_guard lk(mu_);
    if (attempt_ != a) return;
    n = ++failures_;
    a->awaitsPort = true;  // before the status, so that whoever sees the status may free the port
    heldByOurCall = !retired_.empty();
  }
  auto delay = retryDelay(n, serveErr);
  auto retryAt = clock_.now() + delay;
  log::warn("porta SIP indisponível", "tentativa", n, "err", serveErr, "nova_tentativa",
            std::to_string(delay.count()) + "s");
  // A replaced line still carrying a call holds the fixed port: no other program to close.
  if (heldByOurCall && serveErr.kind() == ErrorKind::System && serveErr.code() == EADDRINUSE) {
    setStatus("error",
              "A conta conecta quando a chamada terminar: a porta SIP " + serveErr.subject() +
                  " ainda serve a chamada em andamento",
              a.get());
  } else {
    setStatus("error", "Não foi possível abrir a porta SIP: " + plainCause(serveErr), a.get());
  }
  kick_.waitUntil(clock_, a->ctx, retryAt);
  if (!a->ctx.done()) startFreshAttempt(a);  // a new agent: this one serves nothing
}

void Phone::startFreshAttempt(const std::shared_ptr<Attempt>& a) {
  Error spawned = tasks_.spawn([this, a] {
    // A newer attempt may have started meanwhile; then it, not this fresh one, is the registration.
    std::lock_guard conn(connMu_);
    {
      std::lock_guard lk(mu_);
      if (attempt_ != a) return;
    }
    connectLocked(false);
  });
  if (spawned) log::error("registro", "err", spawned);
}

void Phone::portFreed() {
  bool awaited;
  {
    std::lock_guard lk(mu_);
    awaited = attempt_ && attempt_->awaitsPort;
  }
  if (awaited) kick_.send();
}

Error Phone::keepRegistered(const Context& ctx, sip::RegisterTransaction& tx, std::chrono::milliseconds interval) {
  // The lifetime counts from when the server took the REGISTER, so each wait starts at its sending.
  auto lastSent = clock_.now();
  auto refresh = [&] {
    auto sent = clock_.now();
    Error err = tx.refresh(ctx, opts_.requestTimeout);
    if (!err) lastSent = sent;
    return err;
  };
  for (;;) {
    if (!clock_.waitUntil(ctx, lastSent + refreshInterval(interval, tx.granted()))) return ctx.err();
    Error err = refresh();
    if (!err) continue;
    if (ctx.done()) return err;
    // One lost refresh is forgiven, after the pause the server asks for if it asks for a longer one; but not
    // when the binding would lapse before that.
    auto pause = std::max<Clock::duration>(opts_.refreshRetryPause, tx.retryAfter().value_or(0s));
    if (clock_.now() + pause >= lastSent + tx.granted()) return err;
    if (!clock_.sleep(ctx, pause)) return ctx.err();
    err = refresh();
    if (err) return err;
  }
}

}  // namespace tesk::phone
