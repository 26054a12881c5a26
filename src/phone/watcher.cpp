// The network watcher: notices a lost network, a changed local address and a wake-up from sleep.
#include <time.h>

#include "base/log.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

namespace {
// The steady clock stops while the computer sleeps; the boot-time clock does not, so only it shows the gap
// of a wake-up. A test's clock is taken as it is.
Clock::time_point tickTime(Clock& clock) {
  if (&clock != &systemClock()) return clock.now();
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}
// Why the server cannot be reached: a silent name server is no lost network.
std::string lostText(const Error& why) {
  if (why.kind() == ErrorKind::NameServerSilent) {
    return "O servidor de nomes (DNS) não responde — confira o DNS da rede; nova tentativa em instantes";
  }
  return "Sem conexão de rede — aguardando a rede voltar";
}
}  // namespace

void Phone::watchNetwork(const Context& ctx) {
  auto next = clock_.now();
  auto lastTick = tickTime(clock_);
  bool networkLost = false;
  for (;;) {
    next += opts_.watchPeriod;
    if (!clock_.waitUntil(ctx, next)) return;
    auto now = clock_.now();
    if (now > next + opts_.watchPeriod) next = now;  // do not fire the missed ticks in a burst
    auto tick = tickTime(clock_);
    auto gap = tick - lastTick;
    lastTick = tick;

    std::string bound, host;
    int64_t port;
    bool attempting;
    {
      std::lock_guard lk(mu_);
      bound = boundIP_;
      host = srvHost_;
      port = srvPort_;
      attempting = attempt_ != nullptr;
    }
    if (!attempting || host.empty() || bound.empty()) continue;

    // A missing route, not a loopback address: a server on this computer is reached over loopback.
    Result<std::string> found = route(host, port);
    if (ctx.done()) return;  // a look-up that outlasted the phone's closing has nothing to say
    // A name server that says the name does not exist was reached: the network works, and the registration's
    // own failure tells which field to mend.
    if (!found && found.error().kind() != ErrorKind::HostNotFound) {
      if (!networkLost) setStatus("error", lostText(found.error()));
      networkLost = true;
      continue;
    }
    bool woke = gap > opts_.wakeGap;
    if (found && (*found != bound || woke) && !hasCalls()) {
      const std::string& address = *found;
      log::info("reconectando", "motivo", woke ? "computador acordou" : "rede mudou", "ip_antigo", bound, "ip_novo",
                address);
      {
        std::lock_guard lk(mu_);
        failures_ = 0;
      }
      if (Error err = tasks_.spawn([this] { Connect(); })) log::error("rede", "err", err);
      networkLost = false;
      continue;
    }
    if (networkLost) {
      kick_.send();
      networkLost = false;
    }
  }
}

}  // namespace tesk::phone
