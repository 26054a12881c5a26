#pragma once
// The callee's side of an INVITE dialog: the received INVITE, provisional answers and refusals, the answer
// with media, the caller's CANCEL, then everything a dialog does.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "media/codec.hpp"
#include "sip/dialog.hpp"

namespace tesk::sip {

class ServerDialog final : public Dialog {
 public:
  static std::shared_ptr<ServerDialog> create(std::shared_ptr<DialogCore> core,
                                              std::shared_ptr<ServerTransaction> tx);
  // An INVITE that nobody answered or refused is refused with 480 when its dialog is let go.
  ~ServerDialog() override;

  // The INVITE as received (From, P-Asserted-Identity, Call-Info, Alert-Info, the offer in its body).
  const Message& request() const { return tx_->request(); }
  // The INVITE's SDP offer, also when it came as a part of a multipart body; empty without one.
  const std::string& offer() const { return offer_; }

  // A provisional answer (100-199) or a refusal (300-699) without a body; a refusal ends the dialog.
  // 2xx answers come from answer().
  Error respond(int status, std::string reason);

  // Answers 200 with the answer to the INVITE's offer for the first offered codec of this list; an error
  // (and no answer) when no offered codec is acceptable or the media cannot be made secure when the layer
  // requires SDES-SRTP. An INVITE without an offer gets one in the 200 and its answer is awaited in the ACK.
  Result<std::shared_ptr<DialogMedia>> answer(std::vector<media::Codec> codecs);
  // The same with media made by the caller (WebRTC).
  Result<std::shared_ptr<DialogMedia>> answerWith(std::shared_ptr<DialogMedia> media);
  // Why answer() with these codecs would refuse the INVITE's offer, found without opening any media; none
  // when it would answer it (an INVITE without an offer gets this side's offer, so always).
  Error checkOffer(std::vector<media::Codec> codecs) const;

  // The final response sent, once there is one (with its To tag).
  std::optional<Message> finalResponse() const;

  // Before the answer: refuses the INVITE with 603 Decline. After it: a BYE.
  Error bye(const Context& ctx) override;

  // The answered call was ended here because the caller's ACK never came.
  bool endedWithoutAck() const;

 private:
  ServerDialog(std::shared_ptr<DialogCore> core, std::shared_ptr<ServerTransaction> tx);
  // Records a final response, and with handOver also gives it to the transaction in the same step (whoever
  // finds the final answer settled may close the agent; what was handed over before still goes out); false
  // when there is one already.
  bool reserveFinal(const Message& response, bool handOver = false);
  // The INVITE's transaction ended before the answer (the caller's CANCEL): so does the dialog.
  void onCancelled();
  // The caller's BYE before the answer ends the INVITE too (487), like its CANCEL; an answer already on its
  // way goes out, and the dialog it opens has ended all the same.
  void onEarlyBye() override;
  // Without an ACK in time the session is ended with a BYE (RFC 3261 13.3.1.4).
  void watchAck();

  std::shared_ptr<ServerTransaction> tx_;
  const std::string offer_;
  Context::Subscription cancelled_;
  std::optional<Message> final_;
  bool acked_ = false;
  bool ackMissed_ = false;
  Context ackWait_ = Context::background();  // ends at the ACK, at the dialog's end, or when the ACK is overdue
  Context ackSeen_ = Context::background().withCancel();  // ends at the ACK only
  Context::Subscription ackWatch_;
};

}  // namespace tesk::sip
