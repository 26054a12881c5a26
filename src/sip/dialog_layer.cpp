/*
 * Builds the dialog layer around a DialogCore and forwards its public calls to it. create() checks
 * the transport name once and records a failure in transportError rather than failing
 * construction; serve() and newClientDialog() then return that error. serve() reaches the core
 * through a weak pointer, so a transaction that arrives after the core is gone gets 503.
 * newClientDialog() only prepares an INVITE with its Request-URI and To and leaves sending to the
 * client dialog.
 */
#include "sip/dialog_layer.hpp"

#include "media/port_range.hpp"
#include "sip/dialog_core.hpp"
#include "sip/transport_types.hpp"

namespace tesk::sip {

void setRtpPortRange(int lowest, int highest) { media::setPortRange(lowest, highest); }

std::shared_ptr<DialogLayer> DialogLayer::create(std::shared_ptr<UserAgent> ua, DialogOptions options,
                                                 MediaConfig media, UserAgent::RequestFilter filter) {
  auto core = std::make_shared<DialogCore>(std::move(ua), std::move(options), std::move(media));
  const std::string& name = core->options.transport.transport;
  if (!parseTransport(name)) {
    core->transportError = fail("transport \"" + name + "\" is not available");
  } else {
    // An agent whose transport is open already keeps it.
    (void)core->ua->setTransport(core->options.transport);
  }
  // The filter is installed even when the transport name was refused.
  core->ua->setRequestFilter(std::move(filter));
  return std::make_shared<DialogLayer>(std::move(core));
}

// Destruction closes every dialog of the layer, as close() does.
DialogLayer::~DialogLayer() { core_->closeAll(); }

void DialogLayer::updateMedia(MediaConfig media, std::string externalMediaAddress, bool sdesSrtp) {
  core_->updateMedia(std::move(media), std::move(externalMediaAddress), sdesSrtp);
}

Error DialogLayer::serve(const Context& ctx, IncomingHandler onInvite) {
  if (core_->transportError) return core_->transportError;
  std::weak_ptr<DialogCore> weak = core_;
  return core_->ua->serve(ctx, [weak, onInvite = std::move(onInvite)](std::shared_ptr<ServerTransaction> tx) {
    if (auto core = weak.lock()) {
      core->route(tx, onInvite);
    } else {
      tx->respond(503, "Service Unavailable");
    }
  });
}

Result<std::shared_ptr<ClientDialog>> DialogLayer::newClientDialog(const Uri& target) {
  if (core_->transportError) return core_->transportError;
  // Once closeAll() has cancelled alive, no new call can be started.
  if (core_->alive.done()) return fail("dialog layer closed");
  if (!target.isSip()) return fail("cannot call " + target.str() + ": not a SIP URI");
  Uri uri = target;
  auto t = parseTransport(core_->options.transport.transport);
  // "sips" is chosen only when sipsOverTls is set and the parsed transport is a secure one;
  // otherwise "sip" stays.
  if (core_->options.sipsOverTls && t && isSecure(*t)) uri.scheme = "sips";
  Message invite = Message::request("INVITE", uri);
  NameAddr to;
  to.uri = uri;
  // To carries the target without its URI headers, which stay on the Request-URI.
  to.uri.headers.clear();
  invite.appendHeader("To", to.str());
  return ClientDialog::create(core_, std::move(invite));
}

void DialogLayer::close() { core_->closeAll(); }

}  // namespace tesk::sip
