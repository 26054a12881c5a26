// Blind and attended transfers by REFER inside the transferred call's dialog.
#include "phone/in_call_failure.hpp"
#include "phone/in_dialog.hpp"
#include "phone/phone.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

// Sends REFER in this call's dialog under a 15-second limit, with Referred-By taken from the
// account. Only a 2xx counts as accepted; a failed exchange is reported as a failure that leaves
// the call with the user, and any other final status as a refusal.
Error Call::sendRefer(const std::string& referTo) {
  Context limit = Context::background().withTimeout(15s);
  std::string referredBy = referredByURI(p_.settings().Account);
  auto response = dialogDo(limit, [&](const sip::Uri& target) { return referRequest(target, referTo, referredBy); });
  limit.cancel();
  if (!response) return inCallFailure(response.error(), "a chamada continua com você");
  if (response->status() >= 200 && response->status() <= 299) return {};
  return sipRefusal("o PBX recusou a transferência", response->status(), response->reason());
}

Error Call::refer(const sip::Uri& target) {
  // The target's URI goes in angle brackets as the Refer-To value.
  if (Error err = sendRefer("<" + target.str() + ">")) return err;
  p_.emit("info", "Transferido para " + target.user);
  return {};
}

Result<ReplacesTarget> Call::replacesTarget() const {
  std::shared_ptr<sip::ClientDialog> client;
  std::shared_ptr<sip::ServerDialog> server;
  {
    // The dialog pointers are copied under the lock, so the lock is not held while their final
    // responses are read.
    std::lock_guard lk(mu);
    client = g.client;
    server = g.server;
  }
  // A client dialog is preferred when both exist; without a final response, an empty message and
  // null are passed on.
  if (client) {
    if (auto final = client->finalResponse()) return phone::replacesTarget(client->request(), &*final, true);
  } else if (server) {
    if (auto final = server->finalResponse()) return phone::replacesTarget(server->request(), &*final, false);
  }
  return phone::replacesTarget(sip::Message{}, nullptr, true);
}

Error Call::attendedTransfer(const Call& consultation) {
  auto t = consultation.replacesTarget();
  if (!t) return t.error();
  // The REFER goes in this call's dialog and names the consultation call's dialog as the one to
  // replace.
  if (Error err = sendRefer(attendedReferTo(*t))) return err;
  p_.emit("info", "Transferência assistida concluída");
  return {};
}

}  // namespace tesk::phone
