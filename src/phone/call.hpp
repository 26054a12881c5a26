#pragma once
// One SIP call of the phone, incoming or outgoing, from its creation to the end of its teardown.
// Lock order: the phone lock before a call's lock; nothing holding a call's lock takes the phone lock,
// emits an event, sends a request or opens or closes a device.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "phone/call_info.hpp"
#include "phone/in_dialog.hpp"
#include "sip/message.hpp"
#include "phone/signal.hpp"

namespace tesk::audio {
class Stream;
class QueuedRecorder;
}  // namespace tesk::audio
namespace tesk::sip {
class ClientDialog;
class Dialog;
class DialogLayer;
struct InviteOptions;
class ServerDialog;
class DialogMedia;
}  // namespace tesk::sip

namespace tesk::phone {

class Phone;
class MediaPump;
class RxStats;
struct MediaIO;

// The error of an answer that came after its call had been hung up or ended.
inline constexpr const char* kEndedBeforeAnswer = "the call ended before its answer";

class Call : public std::enable_shared_from_this<Call> {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // A new call of p: direction "in" or "out"; the start time is now. It has no state and no identifier
  // until its creator sets the first state and enters it in the table.
  static std::shared_ptr<Call> create(Phone& p, std::string direction, std::string number, std::string name);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Phone& phone() const { return p_; }

  // Snapshots, taken under the call's lock. extra is left out of the JSON when null or empty.
  CallInfo Info() const { return InfoWith(nullptr); }
  CallInfo InfoWith(nlohmann::json extra) const;

  std::string State() const;
  // "ended" is final: a later state is ignored.
  void setState(const std::string& state);
  // Changes the state only while it is `from`; true when it did.
  bool changeState(const std::string& from, const std::string& to);
  // The "call" event with a fresh snapshot; nothing for an ended call.
  void notify();
  void setMuted(bool on);
  bool muted() const;

  // Media (media_io.cpp).
  Error answerMedia(sip::ServerDialog& dialog);
  // Why answerMedia could never answer the dialog's offer, found without opening any media; none when it
  // could.
  Error checkOffer(const sip::ServerDialog& dialog) const;
  Error setDialogMedia(const std::shared_ptr<sip::DialogMedia>& media);
  Error setWebrtcMedia(const std::shared_ptr<sip::DialogMedia>& media);
  std::shared_ptr<MediaIO> media() const;

  // Call audio (audio_bridge.cpp).
  Error openAudio();
  // With newState, the state changes (unless the call has ended) under the same lock that takes the stream,
  // so that no open under way can install a stream between the two.
  void closeAudio(const char* newState = nullptr);
  void reopenAudio();
  std::shared_ptr<audio::Stream> getStream() const;
  // The call's media thread until wake ends: onStatsDue every 2 s on the phone's clock, and the media's
  // turns whenever the call's audio devices do not carry it.
  void runMedia(const Context& wake, const std::function<void()>& onStatsDue);

  // Connected call and its end (call_run.cpp).
  // Connects the call and returns once it has ended; dialog ends with the SIP dialog.
  void run(const Context& dialog);
  // The local hang-up, by state.
  void Hangup();
  // The teardown, once per call; a second caller waits until the first has completed.
  void finish(const std::string& reason);
  // Ends as soon as the teardown starts.
  const Context& done() const { return done_; }

  // Recording (recording.cpp).
  Error startRecording(const std::string& dir);
  void stopRecording();
  bool recording() const;
  // stopRecording, or with `only` set, the stop after a failed write: only while that recorder runs.
  void endRecording(const std::shared_ptr<audio::QueuedRecorder>& only);

  // Outgoing INVITE (outgoing.cpp): places it and carries the call to its end on the calling thread.
  void dial(sip::DialogLayer& dg, const sip::Uri& target);
  void dialFailed(const Error& err);
  // The ICE servers of a WebRTC call, from the settings as they are now (webrtc_answer.cpp).
  std::vector<std::string> iceURLs() const;

  // Requests inside the dialog (hold_dtmf.cpp, transfer.cpp). A builder makes a new request for a target.
  using RequestBuilder = std::function<sip::Message(const sip::Uri& target)>;
  Error hold(bool on);
  void sendDTMF(char digit, const std::string& mode);
  void sendInfoDTMF(char digit);
  std::optional<sip::Uri> remoteTarget() const;
  Result<sip::Message> dialogDo(const Context& limit, const RequestBuilder& build);
  Error refer(const sip::Uri& target);
  Error sendRefer(const std::string& referTo);
  Error attendedTransfer(const Call& consultation);
  Result<ReplacesTarget> replacesTarget() const;

  // Set when the call enters the table, before anyone else sees the call; never changed afterwards.
  std::string ID;
  const std::string Direction;
  const std::string Number;
  const std::string Name;

  // Carries "answer" or "reject" to the handler of a ringing incoming call.
  TextSlot decision;

  // Guarded by mu (lock it only through the accessors below or for short copies).
  mutable std::mutex mu;
  struct Guarded {
    std::string state;
    WallTime startTime{};
    WallTime answerTime{};
    WallTime endTime{};
    bool muted = false;
    std::string cause;
    bool missed = false;
    bool rejected = false;
    bool hungUp = false;  // Call.Hangup came after ringing: an answer that arrives now is ended on the wire
    bool dnd = false;
    bool webrtc = false;
    bool secure = false;
    std::shared_ptr<sip::ServerDialog> server;
    std::shared_ptr<sip::ClientDialog> client;
    std::function<void()> cancelDial;
    std::shared_ptr<MediaIO> media;
    std::string toldCodec;  // the media's codec as the last attach or new offer/answer left it
    std::shared_ptr<audio::Stream> stream;
    std::shared_ptr<MediaPump> pump;  // set once connected, before the first stream
    std::shared_ptr<audio::QueuedRecorder> recorder;
    bool recordingStarts = false;  // a start is making its file, off the lock
    std::string recordPath;
  } g;

  // Written by run() before the media thread starts and the first stream opens, read without a lock afterwards.
  std::shared_ptr<RxStats> stats;

 private:
  void onInviteResponse(const sip::Message& response);
  // Attaches the answered call's media, unless the call has ended or was hung up meanwhile: then the media
  // is closed and the error tells that the call ended before its answer.
  Error attach(std::shared_ptr<MediaIO> io, bool secure);
  // attach for a dialog's media, whose later offers and answers may move the call to another codec.
  Error attachDialogMedia(const std::shared_ptr<sip::DialogMedia>& media, bool secure);
  // A new offer/answer completed: a changed codec is told with a "call" event.
  void renegotiated();
  // Ended or hung up: an answer that arrives now is not wanted.
  bool letGo() const;
  // Tells the recording whether the call is held now (the held time is left out of it); with mu held.
  void holdRecordingLocked();
  // Ends a dialog whose answer came after the hang-up: a BYE, or a refusal when no answer went out.
  void endAnswered(sip::Dialog& dialog);
  Error connect(sip::ClientDialog& client, const Context& limit, const sip::InviteOptions& opts, bool webrtc);
  // The ACK of the answered INVITE; when it cannot be sent, the BYE is tried and the cause told.
  Error acknowledge(sip::ClientDialog& client);
  std::shared_ptr<sip::Dialog> dialog() const;
  Call(Phone& p, std::string direction, std::string number, std::string name);
  // openAudio on a task of the phone's, telling the user when it fails: devices that take a sound server
  // seconds to open hold up neither the call's media nor its end.
  void openAudioAside();
  void teardown(const std::string& reason);

  Phone& p_;
  Context done_ = Context::background().withCancel();
  std::once_flag finished_;
};

}  // namespace tesk::phone
