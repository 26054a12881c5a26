#pragma once
// The state of one SIP dialog (RFC 3261 12): its identifiers, sequence numbers, route set and remote
// target, and the requests built inside it. Plain data: the owner serialises access.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sip/message.hpp"

namespace tesk::sip {

class DialogState {
 public:
  // The caller's side, from the request it sent and a response carrying a To tag (a 1xx or a 2xx).
  static Result<DialogState> asCaller(const Message& request, const Message& response);
  // The callee's side, from the request it received and the tag it puts in its To header.
  static Result<DialogState> asCallee(const Message& request, std::string localTag);

  const std::string& callId() const noexcept { return callId_; }
  const std::string& localTag() const noexcept { return localTag_; }
  const std::string& remoteTag() const noexcept { return remoteTag_; }
  const NameAddr& localParty() const noexcept { return local_; }
  const NameAddr& remoteParty() const noexcept { return remote_; }
  // The remote Contact URI, where requests inside the dialog go (none when the peer gave no Contact).
  const std::optional<Uri>& remoteTarget() const noexcept { return remoteTarget_; }
  const std::vector<NameAddr>& routeSet() const noexcept { return routes_; }
  uint32_t localSeq() const noexcept { return localSeq_; }
  // Whether this side sent the dialog's first INVITE, and so made its Call-ID.
  bool isCaller() const noexcept { return caller_; }

  // A new request inside the dialog: Request-URI and Route from the route set and remote target, From, To,
  // Call-ID and the next CSeq. Fails when the peer gave no Contact. ACK and CANCEL are made elsewhere, since
  // they reuse the sequence number of their INVITE.
  Result<Message> newRequest(std::string_view method);
  // The ACK for a 2xx to the INVITE with this sequence number (RFC 3261 13.2.2.4).
  Result<Message> ack(uint32_t inviteSeq) const;

  // Checks the sequence number of a request received inside the dialog; a lower one than the last is an
  // error (the peer gets 500). ACK and CANCEL are not checked.
  Error acceptRemoteSeq(const Message& request);
  // A target refresh (re-INVITE, UPDATE, or their 2xx) with a Contact moves the remote target.
  void refreshTarget(const Message& message);

  // Whether a request belongs to this dialog: Call-ID, its From tag as our remote tag and its To tag as ours.
  bool matches(const Message& request) const;

 private:
  Result<Message> baseRequest(std::string_view method, uint32_t seq) const;

  std::string callId_;
  std::string localTag_;
  std::string remoteTag_;
  NameAddr local_;
  NameAddr remote_;
  std::optional<Uri> remoteTarget_;
  std::vector<NameAddr> routes_;
  uint32_t localSeq_ = 0;
  std::optional<uint32_t> remoteSeq_;
  bool caller_ = false;
};

}  // namespace tesk::sip
