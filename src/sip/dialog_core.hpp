#pragma once
// The state a dialog layer shares with its dialogs: the user agent, the options, and the dialogs that the
// far end's requests are matched against.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "media/media_session.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip {

// The methods this layer serves, for Allow headers.
inline constexpr const char* kDialogAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER, UPDATE";

struct DialogCore : std::enable_shared_from_this<DialogCore> {
  DialogCore(std::shared_ptr<UserAgent> agent, DialogOptions o, MediaConfig m)
      : ua(std::move(agent)), options(std::move(o)), media(std::move(m)) {}

  std::shared_ptr<UserAgent> ua;
  DialogOptions options;  // externalMediaAddress and sdesSrtp under mediaMu
  MediaConfig media;      // under mediaMu
  mutable std::mutex mediaMu;
  Error transportError;  // the agent refused the transport: serving and new dialogs fail with it
  Context alive = Context::background().withCancel();  // ends with the layer

  // The media of a new call with these codecs (none: the layer's own).
  media::MediaOptions mediaOptions(std::optional<std::vector<media::Codec>> codecs = std::nullopt) const;
  void updateMedia(MediaConfig m, std::string externalMediaAddress, bool sdesSrtp);
  // The address announced in SDP when there is no external media address.
  std::string localMediaAddress() const;

  void add(const std::shared_ptr<Dialog>& d, const std::string& callId, const std::string& localTag,
           const std::string& remoteTag);
  void remove(const Dialog* d);
  std::shared_ptr<Dialog> find(const Message& request) const;
  void closeAll();

  // Every request the agent hands over: the far end's requests inside dialogs, new INVITEs for onInvite,
  // the rest refused with the fitting status.
  void route(const std::shared_ptr<ServerTransaction>& tx, const DialogLayer::IncomingHandler& onInvite);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // Call-ID, local tag, remote tag
  mutable std::mutex mu_;
  std::map<Key, std::weak_ptr<Dialog>> dialogs_;
};

}  // namespace tesk::sip
