#pragma once
// The caller's side of an INVITE dialog: the prepared INVITE, its sending with the offer, digest answer and
// cancellation, the ACK of the answer, then everything a dialog does.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sip/dialog.hpp"

namespace tesk::sip {

struct InviteOptions {
  // Called with every response to the INVITE, provisional and final, on the thread that called invite().
  std::function<void(const Message& response)> onResponse;
  // Digest credentials, answering each challenge of the layer's account server once (ChallengeAnswers); a
  // challenge of anyone else (a dialled host that is not the server) fails the INVITE with ForeignChallenge.
  std::string username;
  std::string password;
  // Appended to the INVITE (User-Agent, ...).
  std::vector<Header> headers;
  // Early media (a 183's SDP) is not played; kept for the callers that name it.
  bool earlyMedia = false;
};

class ClientDialog final : public Dialog {
 public:
  static std::shared_ptr<ClientDialog> create(std::shared_ptr<DialogCore> core, Message invite);

  // The INVITE before it is sent: headers appended here go out with it (From, ...).
  Message& request() { return invite_; }
  // Sends the INVITE to "host:port" instead of the Request-URI's host (an outbound proxy).
  void setDestination(std::string hostPort);

  // Sends the INVITE with an offer for plain RTP (SDES-SRTP when the layer requires it) and waits for its
  // final response. Returns the media of the answered call, or an error that holds the status code of a
  // refusal ("INVITE: 486 Busy Here"). When ctx ends first its error is returned ("context deadline
  // exceeded", "context canceled") and the INVITE is cancelled on the wire; a 2xx crossing the CANCEL is
  // acknowledged and ended with a BYE. The answered call still needs its ACK (ack()); give that one a
  // context of its own, since a 2xx is acknowledged even when the wait for it was given up.
  Result<std::shared_ptr<DialogMedia>> invite(const Context& ctx, InviteOptions options);
  // The same with media made by the caller (WebRTC).
  Result<std::shared_ptr<DialogMedia>> inviteWith(const Context& ctx, InviteOptions options,
                                                  std::shared_ptr<DialogMedia> media);
  // The ACK of the answered INVITE. Every further 2xx (repeated, or of another branch) is acknowledged by
  // the layer.
  Error ack(const Context& ctx);
  // Acknowledges an answered INVITE first: a hang-up that crosses the answer must not let its BYE overtake
  // the ACK.
  Error bye(const Context& ctx) override;

  // The final response to the INVITE, once there is one.
  std::optional<Message> finalResponse() const;

 private:
  ClientDialog(std::shared_ptr<DialogCore> core, Message invite);
  Result<std::shared_ptr<DialogMedia>> sendInvite(const Context& ctx, InviteOptions& options,
                                                  const std::shared_ptr<DialogMedia>& media,
                                                  const std::function<void(const Message&)>& onLateAnswer);
  // Each answer to the INVITE as the transport takes it in (I/O thread): the dialog it opens.
  void onTaken(const Context& ctx, const Message& sent, const Message& response);
  // A 2xx that came when nobody waited for it: a repeated answer, one from another branch, or one that
  // crossed the CANCEL. Runs once the INVITE's outcome is settled.
  void onLateAnswer(const Message& response);
  // ACKs the dialog a 2xx opened that this side does not keep, and ends it with a BYE unless it was ended
  // before.
  void dropAnswered(const Message& response, bool endIt);

  Message invite_;
  std::string destination_;
  std::optional<Message> final_;
  bool sent_ = false;
  std::set<std::string> dropped_;  // remote tags of the dialogs that answers opened and this side ended
  // The answered INVITE's ACK goes out once, whichever of the dialling and the hanging-up thread comes first;
  // the other waits for it and gets its outcome.
  Error ackOnce(const Context& ctx, uint32_t inviteSeq);
  std::mutex ackMu_;
  std::optional<Error> ackResult_;
};

}  // namespace tesk::sip
