#pragma once
// The dialog and media layer of one user agent: INVITE dialogs in both directions with their media, the
// requests inside them, and the serving of incoming requests.
//
//   setRtpPortRange(10000, 20000);
//   auto layer = DialogLayer::create(ua, options, {codecs}, filter);
//   layer->serve(ctx, [](std::shared_ptr<ServerDialog> d) { ... d->respond(180, "Ringing"); d->answer(codecs); });
//   auto call = layer->newClientDialog(target);  (*call)->invite(ctx, inviteOptions); (*call)->ack(ctx);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "media/codec.hpp"
#include "sip/account_server.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {

struct DialogCore;

struct DialogOptions {
  // The agent's transport: its name ("udp", "tcp", "tls", "ws", "wss"), bind address and port, the host
  // announced in Via and Contact, Contact rewriting. A name the agent does not know is kept; serving and
  // new dialogs then fail.
  TransportOptions transport;
  // Announced in SDP instead of the local address when it is an IPv4 or IPv6 address.
  std::string externalMediaAddress;
  // SDES-SRTP: offers carry keys, and a call whose media cannot be encrypted is refused.
  bool sdesSrtp = false;
  // Digest credentials (RFC 3261 22) that every dialog of this layer, a call of either direction, answers a
  // challenge of the account's server to its own requests with (BYE, re-INVITE, UPDATE, INFO, REFER); an
  // INVITE's own credentials take their place for its dialog. Empty: challenges are returned as the final
  // answer.
  std::string username;
  std::string password;
  // The account's server (ChallengeAnswers): the only one whose challenges the credentials answer; a
  // challenge of anyone else fails the request with ErrorKind::ForeignChallenge. None: nobody's.
  std::shared_ptr<const AccountServer> server;
  // Whether TLS targets use "sips" URIs; off keeps "sip" URIs over TLS too.
  bool sipsOverTls = false;
  // The waits before a re-INVITE refused 491 is sent again.
  Clock* clock = &systemClock();
  // Tests only: runs on the answering thread once an INVITE's 200 is settled, just before it is sent.
  std::function<void()> beforeAnswerSent;
  // Tests only: runs on the answering thread once the ACK that answers the offer in our 200 came, just before
  // that answer is applied.
  std::function<void()> beforeAckAnswerApplied;
};

struct MediaConfig {
  std::vector<media::Codec> codecs;  // in order of preference; telephone-event enables RFC 4733 digits
};

// The RTP ports of calls created from now on (process-wide; lowest and highest, taken as given).
void setRtpPortRange(int lowest, int highest);

class DialogLayer {
 public:
  using IncomingHandler = std::function<void(std::shared_ptr<ServerDialog>)>;

  // Takes over the agent's transport and request filter (the filter sees every incoming request first and
  // hands on what it does not answer itself).
  static std::shared_ptr<DialogLayer> create(std::shared_ptr<UserAgent> ua, DialogOptions options,
                                             MediaConfig media, UserAgent::RequestFilter filter = {});
  ~DialogLayer();

  // Serves incoming requests in the background until ctx ends. Each new INVITE is handed to onInvite on one
  // of the agent's few handler workers; a handler that keeps it for the whole call holds that worker, so a
  // handler should return once the call rings and keep the dialog instead. An error when serving cannot start (an unknown
  // transport, a bind address that is taken).
  Error serve(const Context& ctx, IncomingHandler onInvite);

  // A client dialog whose INVITE (Request-URI and To from target) is prepared but not sent. An error when
  // the transport is not available or the target is no SIP URI.
  Result<std::shared_ptr<ClientDialog>> newClientDialog(const Uri& target);

  // What the calls set up from now on offer and accept: codecs, the address announced in SDP, SDES-SRTP.
  // Calls set up already keep theirs.
  void updateMedia(MediaConfig media, std::string externalMediaAddress, bool sdesSrtp);

  // Ends every dialog of this layer locally (their contexts end, their media close).
  void close();

  explicit DialogLayer(std::shared_ptr<DialogCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<DialogCore> core_;
};

}  // namespace tesk::sip
