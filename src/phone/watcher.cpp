// The network watcher: notices a lost network, a changed local address and a wake-up from sleep.
#include "base/log.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

void Phone::watchNetwork(const Context& ctx) {
  const std::string noRoute = "127.0.0.1";
  auto lastTick = clock_.now();
  auto next = lastTick;
  bool networkLost = false;
  for (;;) {
    next += opts_.watchPeriod;
    if (!clock_.waitUntil(ctx, next)) return;
    // The steady clock keeps counting while the computer sleeps, so a late tick shows a wake-up.
    auto now = clock_.now();
    auto gap = now - lastTick;
    lastTick = now;
    if (now > next + opts_.watchPeriod) next = now;  // do not fire the missed ticks in a burst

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

    std::string address = localIP(host, port);
    if (address == noRoute) {
      if (!networkLost) setStatus("error", "Sem conexão de rede — aguardando a rede voltar");
      networkLost = true;
      continue;
    }
    bool woke = gap > opts_.wakeGap;
    if ((address != bound || woke) && !hasCalls()) {
      log::info("reconectando", "motivo", woke ? "computador acordou" : "rede mudou", "ip_antigo", bound, "ip_novo",
                address);
      {
        std::lock_guard lk(mu_);
        failures_ = 0;
      }
      tasks_.spawn([this] { Connect(); });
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
