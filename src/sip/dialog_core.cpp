/*
 * Holds the state a dialog layer shares with its dialogs. It picks the local address announced in
 * SDP and builds each new call's media options from the current codecs and SRTP setting under
 * mediaMu. It keeps a registry of dialogs as weak pointers keyed by Call-ID, local tag and remote
 * tag. route() takes every request the agent serves: requests inside a dialog are matched through
 * find() and handed to that dialog, new INVITEs become server dialogs for the handler, and the
 * rest are refused. closeAll() cancels the layer's context and closes each dialog still alive.
 */
#include "sip/dialog_core.hpp"

#include <vector>

#include "media/endpoint.hpp"
#include "sip/dialog_requests.hpp"
#include "sip/session_body.hpp"

namespace tesk::sip {
namespace {

bool usableAddress(const std::string& a) { return media::isIpAddress(a) && a != "0.0.0.0" && a != "::"; }

}  // namespace

std::string DialogCore::localMediaAddress() const {
  const auto& t = options.transport;
  if (usableAddress(t.externalHost)) return t.externalHost;
  if (usableAddress(t.bindHost)) return t.bindHost;
  auto contactHost = ua->contact("").uri.host;
  if (usableAddress(contactHost)) return contactHost;
  return "127.0.0.1";
}

media::MediaOptions DialogCore::mediaOptions(std::optional<std::vector<media::Codec>> codecs) const {
  media::MediaOptions o;
  o.localAddress = localMediaAddress();
  // The lock covers codecs, externalMediaAddress and sdesSrtp, which updateMedia() replaces
  // together.
  std::lock_guard lk(mediaMu);
  if (!codecs) codecs = media.codecs;
  // An empty list, given or configured, leaves MediaOptions' own default codecs in place.
  if (!codecs->empty()) o.codecs = std::move(*codecs);
  o.srtp = options.sdesSrtp;
  if (media::isIpAddress(options.externalMediaAddress)) o.externalAddress = options.externalMediaAddress;
  return o;
}

void DialogCore::updateMedia(MediaConfig m, std::string externalMediaAddress, bool sdesSrtp) {
  std::lock_guard lk(mediaMu);
  media = std::move(m);
  options.externalMediaAddress = std::move(externalMediaAddress);
  options.sdesSrtp = sdesSrtp;
}

void DialogCore::add(const std::shared_ptr<Dialog>& d, const std::string& callId, const std::string& localTag,
                     const std::string& remoteTag) {
  std::lock_guard lk(mu_);
  dialogs_[Key{callId, localTag, remoteTag}] = d;
}

void DialogCore::remove(const Dialog* d) {
  std::lock_guard lk(mu_);
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    auto p = it->second.lock();
    // Entries whose dialog is already gone are dropped on the same pass.
    if (!p || p.get() == d) {
      it = dialogs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Dialog> DialogCore::find(const Message& request) const {
  auto from = request.from();
  auto to = request.to();
  if (!from || !to) return nullptr;
  std::lock_guard lk(mu_);
  // In the far end's request the To tag is our local tag and the From tag the remote one, matching
  // add()'s key.
  auto it = dialogs_.find(Key{request.callId(), to->tag(), from->tag()});
  return it == dialogs_.end() ? nullptr : it->second.lock();
}

void DialogCore::closeAll() {
  alive.cancel();
  std::vector<std::shared_ptr<Dialog>> all;
  {
    std::lock_guard lk(mu_);
    // Dialogs are copied out under mu_ and closed after it is released, so no close() runs while
    // the registry is locked.
    for (auto& [k, w] : dialogs_) {
      if (auto d = w.lock()) all.push_back(std::move(d));
    }
  }
  for (auto& d : all) d->close();
}

void DialogCore::route(const std::shared_ptr<ServerTransaction>& tx, const DialogLayer::IncomingHandler& onInvite) {
  const Message& req = tx->request();
  if (req.method() == "ACK") return;  // nothing answers an ACK; those of our 2xx are taken by their INVITE
  auto to = req.to();
  // A To tag marks a request inside a dialog; one that matches no live dialog gets 481.
  if (to && !to->tag().empty()) {
    if (auto d = find(req)) return d->onRequest(tx);
    return tx->respond(481, "Call/Transaction Does Not Exist");
  }
  if (req.method() != "INVITE") return refuseUnserved(*tx, false);
  if (!onInvite) return tx->respond(480, "Temporarily Unavailable");
  // A body this phone cannot serve is refused before anything rings.
  SessionBody body;
  if (refuseUnreadableBody(*tx, body)) return;
  onInvite(ServerDialog::create(shared_from_this(), tx));
}

}  // namespace tesk::sip
