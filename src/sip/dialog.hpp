#pragma once
// What client and server INVITE dialogs share once established: the dialog's context, its media, hold and
// resume, the far end's re-INVITE, UPDATE, BYE and other requests, requests sent inside it, and the BYE.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/dialog_media.hpp"
#include "sip/dialog_state.hpp"
#include "sip/message.hpp"
#include "sip/transaction.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {

struct DialogCore;

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Ends when the dialog ends: a BYE from either side, a refusal, the caller's CANCEL, or close().
  const Context& context() const { return ctx_; }
  bool established() const;

  // The URI of the far end's Contact, where requests inside the dialog go; none before the dialog is
  // established or when the far end gave none.
  std::optional<Uri> remoteContact() const;
  // The call's media once the INVITE has been answered.
  std::shared_ptr<DialogMedia> media() const;

  // Call-ID and tags, empty before the dialog is established.
  std::string callId() const;
  std::string localTag() const;
  std::string remoteTag() const;

  // re-INVITE offering "sendonly" (hold) or "sendrecv" (resume); an error holding the final status when it
  // is refused, the context's error when ctx ends first, "dialog media is not initialized" without media.
  // One that crossed the far end's (491) is sent again after a random wait (RFC 3261 14.1), within ctx.
  // A 487 returns once the far end's BYE is in, when one comes within a moment.
  Error hold(const Context& ctx);
  Error resume(const Context& ctx);

  // Sends the caller's request (its method, headers and body) inside the dialog, which adds Request-URI,
  // Route, From, To, Call-ID and CSeq; returns the final response, or an error when ctx ends first or the
  // request cannot be delivered. Digest challenges are answered as for the dialog's own requests.
  Result<Message> send(const Context& ctx, Message request);

  // Ends the dialog on the wire (a BYE for an established dialog) and waits, within ctx, for the answer.
  // Also after close(), as long as no BYE went either way: an answer can open a dialog that was let go.
  virtual Error bye(const Context& ctx);

  // Releases the dialog locally: its context ends and its media is closed; nothing is sent.
  void close();

  // Why this side ended the dialog on its own, set before it ends; none otherwise. (The 2xx to our re-INVITE
  // whose ACK could not go out: ErrorKind::AnswerUnreachable.)
  Error endCause() const;

 protected:
  Dialog(std::shared_ptr<DialogCore> core, Context parent);

  // Makes the dialog reachable for the far end's requests, with the media of its answer. A dialog that
  // confirm() opened for the same far end keeps what its requests moved since.
  void establish(DialogState state, std::shared_ptr<DialogMedia> media);
  // The 2xx to our INVITE as it is taken in (I/O thread): the dialog is confirmed before the far end's next
  // request can be routed, while its answer still waits for establish(); offers in that gap get 491. Nothing
  // once the dialog is confirmed or has ended.
  void confirm(DialogState state);
  // Makes an early dialog (a provisional answer with a To tag, RFC 3261 12.1) reachable for the far end's
  // requests before the answer; a forked INVITE may open several. Once more for the same far end: nothing.
  void establishEarly(DialogState state);
  // The early dialog with this remote tag, taken out (the answer confirms it); none when there is none.
  std::optional<DialogState> takeEarly(const std::string& remoteTag);
  // Ends the context and forgets the dialog (media stay open until close()).
  void end();
  // The next request inside the dialog; fails before it is established and after it has ended. mu_ held.
  Result<Message> newRequestLocked(std::string_view method);
  // An ACK for the 2xx with this INVITE sequence number.
  Error sendAck(const Context& ctx, uint32_t inviteSeq);
  // Credentials this side answers digest challenges with inside the dialog, in place of the layer's; empty
  // keeps the layer's.
  void setCredentials(std::string username, std::string password);
  // Those credentials: user name and password.
  std::pair<std::string, std::string> credentials() const;
  // Sends a request that the dialog built, answering its digest challenges (sendAnswering) when credentials
  // are known.
  // onLateAnswer (INVITE) gets the 2xx answers that come after the return.
  Result<Message> exchange(const Context& ctx, Message request, bool withContact,
                           const std::function<void(const Message&)>& onLateAnswer = {});
  // The credentials of our INVITE with this sequence number, for the ACK of its 2xx. mu_ held.
  void rememberInviteCredentialsLocked(const Message& invite);
  // Sends a request and answers the digest challenges of the account's server with this dialog's
  // credentials, as ChallengeAnswers allows, each time with a new request from next(); a challenge of anyone
  // else is an error of kind ForeignChallenge.
  Result<Message> sendAnswering(const Context& ctx, Message request, const UserAgent::RequestOptions& options,
                                const std::function<Result<Message>()>& next);
  std::string contactUser() const;

  std::shared_ptr<DialogCore> core_;
  Context ctx_;
  mutable std::mutex mu_;
  std::optional<DialogState> state_;
  std::shared_ptr<DialogMedia> media_;
  // The answer that the far end's ACK brought to our offer in a 2xx, taken in on the I/O thread and not yet
  // given to the media. mu_ held.
  std::optional<std::string> ackAnswer_;

  // Gives the media the ACK's answer, once, by whichever thread comes first: the one that awaited the ACK,
  // or a later offer of the far end, which the media must take after it. Then how that went.
  Error applyAckAnswer();

 private:
  friend struct DialogCore;
  // A request of the far end inside this dialog; runs on the request's own thread.
  void onRequest(const std::shared_ptr<ServerTransaction>& tx);
  void onOffer(const std::shared_ptr<ServerTransaction>& tx);
  // A request of the far end in an early dialog; caller: this side sent the INVITE.
  void onEarlyRequest(const std::shared_ptr<ServerTransaction>& tx, bool caller);
  // The caller's BYE in an early dialog: its INVITE is over as well (the dialog then ends).
  virtual void onEarlyBye() {}
  Error reinvite(const Context& ctx, media::Direction wish);
  // One re-INVITE; status is its final answer's (0 when none came). `retry`: the one that waited after a 491.
  Error offer(const Context& ctx, media::Direction wish, const std::function<void(const Message&)>& onLateAnswer,
              bool& answered, int& status, bool retry = false);
  // The ACK of a 2xx to a re-INVITE of ours, which also moves the remote target.
  Error acknowledge(const Message& answer);
  // After a re-INVITE given up on was answered after all, the far end holds that offer as agreed and this
  // side what was agreed before: a new offer of the latter brings both in line; failing that, the call ends.
  void realign();

  Error endCause_;
  std::mutex ackAnswerMu_;  // held while the ACK's answer is applied; before mu_
  Error ackAnswerErr_;      // how applying the ACK's answer went; ackAnswerMu_ held

  std::map<std::string, DialogState> early_;  // by remote tag, until the answer
  bool inviting_ = false;  // a re-INVITE of ours is pending
  bool answerPending_ = false;  // confirmed by our INVITE's 2xx, whose answer the media has not taken yet
  bool glareWait_ = false;  // a re-INVITE of ours refused 491 waits to go again
  bool byeDone_ = false;   // a BYE went or came: the dialog has ended on the wire
  media::Direction wish_ = media::Direction::SendRecv;  // what our last re-INVITE asked for
  std::string username_;
  std::string password_;
  uint32_t credentialedInvite_ = 0;  // the sequence number of our last INVITE that answered a challenge
  std::vector<Header> inviteCredentials_;  // and its answer
};

}  // namespace tesk::sip
