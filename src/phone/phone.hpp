#pragma once
// The phone core: one SIP account, its registration, and (later) the table of calls.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/realtime.hpp"
#include "base/timer_queue.hpp"
#include "base/worker_pool.hpp"
#include "config/settings.hpp"
#include "media/codec.hpp"
#include "phone/call.hpp"
#include "phone/closing_recordings.hpp"
#include "phone/signal.hpp"
#include "phone/status.hpp"
#include "phone/tasks.hpp"
#include "sip/account_server.hpp"

namespace tesk::audio {
class Engine;
}
namespace tesk::sip {
class DialogLayer;
struct Uri;
class DialogMedia;
class ServerDialog;
class UserAgent;
class RegisterTransaction;
class RegisterSequence;
}  // namespace tesk::sip

namespace tesk::phone {

// The event sink: an event name and one payload, called on the emitting thread with no phone lock held.
using Emitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;

inline constexpr std::chrono::seconds kRequestTimeout{8};
// A person weighs a few offered calls at most; beyond this many ringing at once a new one is refused with
// 486 instead of adding a popup and a timer each.
inline constexpr size_t kMaxRingingCalls = 4;

// Timing of the phone's long timers; tests hand in a manual clock and shorter periods.
struct PhoneOptions {
  Clock* clock = &systemClock();
  // The calls' send clock, which keeps the pace of the audio devices rather than of the long timers.
  Clock* mediaClock = &systemClock();
  std::chrono::milliseconds watchPeriod{5000};
  std::chrono::milliseconds wakeGap{30000};
  std::chrono::milliseconds refreshRetryPause{2000};
  // Time limit of one REGISTER refresh; the first REGISTER gets twice this.
  std::chrono::milliseconds requestTimeout{kRequestTimeout};
  bool watchNetwork = true;
  // The local address of the route toward the server, none without a route; tests replace it to simulate
  // network changes. A look-up gives up (none) once ctx ends: the phone's closing never waits for one.
  std::function<Result<std::string>(const Context& ctx, const std::string& host, int64_t port)> routeFor;
  // Tests only: called by a registration task at named points ("registered", "kept", "ended"), so a test can
  // hold it there.
  std::function<void(std::string_view point)> registrationHook;
  // Runs on an answered incoming call's task just before its media is answered (which may wait for ICE);
  // tests hold an answer there.
  std::function<void(const std::string& callID)> beforeAnswer;
  // Tests only: runs on an answering task once the 200 is settled, just before it is sent.
  std::function<void()> beforeAnswerSent;
  // Tests only: runs before every write to a call recording's file, on the thread that writes; a test makes
  // the disk slow with it.
  std::function<void()> beforeRecordingWrite;
  // What a call's media thread asks for real-time scheduling through when the process may not take it itself.
  RealtimeBroker realtime;
};

class Phone {
 public:
  static std::unique_ptr<Phone> New(audio::Engine* engine, Emitter emit, PhoneOptions options = {});
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  phone::Status Status() const;
  void Configure(config::Settings s);
  void Connect();
  void Disconnect();
  void Reconnect();

  // The codecs offered and accepted, in order of preference, telephone-event last.
  std::vector<std::string> codecNames() const;
  std::vector<media::Codec> codecs() const;
  // The WebRTC answer of an incoming offer (ICE with DTLS-SRTP, the given ICE servers).
  Result<std::shared_ptr<sip::DialogMedia>> answerWebrtc(sip::ServerDialog& dialog,
                                                        const std::vector<media::Codec>& codecs,
                                                        const std::vector<std::string>& iceUrls);

  // Calls: each takes a call identifier, the empty one naming the active call (incoming.cpp, outgoing.cpp,
  // controls.cpp).
  Result<std::string> Dial(const std::string& target);
  Result<std::string> Pickup(const std::string& extension);
  Error Answer(const std::string& id);
  void Reject(const std::string& id);
  void Hangup(const std::string& id);
  void ToggleMute(const std::string& id);
  Error ToggleHold(const std::string& id);
  Error SwitchTo(const std::string& id);
  void SendDTMF(const std::string& key, const std::string& id);
  Error Transfer(const std::string& target, const std::string& id);
  Error AttendedTransfer(const std::string& id, const std::string& consultationID);

  // Hangs every call up, waits 300 ms for the last BYEs (when there were calls) and disconnects; the status
  // stays as it was.
  void Shutdown();
  // Ends what is left (calls end locally, a caller still waiting is told 480) and joins every thread and timer
  // of the phone: once it returns the phone emits nothing more. Idempotent; the destructor calls it. Callers
  // that emit into a GUI call it while that GUI still serves them.
  void Close();
  void HangupAll();

  // The calls' snapshots in table order (no extra data); empty with no calls.
  std::vector<CallInfo> Calls() const;
  // The active call's identifier, empty when none.
  std::string ActiveID() const;
  // Reopens the audio of every active call with the engine's current audio settings.
  void ApplyAudio();
  // Starts or stops recording the call (the active one for an empty id).
  Error ToggleRecording(const std::string& id);

  bool hasCalls() const;
  config::Settings settings() const;

  // Within the phone core: the call table (identifiers "c1", "c2", ... never reused) and ringing.
  void addCall(const std::shared_ptr<Call>& c);
  void removeCall(const Call& c);
  // The empty identifier stands for the active call.
  std::shared_ptr<Call> get(const std::string& id) const;
  std::vector<std::shared_ptr<Call>> list() const;
  void setActive(const std::string& id);
  // Calls "active" or "held", in table order.
  std::vector<std::shared_ptr<Call>> established() const;
  // Incoming calls still "ringing", in table order.
  std::vector<std::shared_ptr<Call>> ringing() const;
  // Loud ringing, the call-waiting beep or silence, as the table asks; the engine hears only of changes, on
  // the ringer's thread: opening and closing devices can take a sound server seconds, which no answer or
  // SIP thread waits for.
  void updateRinging();
  // The ring mode the engine last heard of: "", "quiet" or "loud".
  std::string ringMode() const;

  // Puts every established "active" call but spare on hold, one after another.
  void holdOthers(const Call* spare);

  // Runs fn on a thread of the phone's own; the phone's destruction waits for it. An error, and fn not run,
  // when no thread can be started.
  Error spawn(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

  // Ends the ringing of an incoming call with the first outcome offered: "answer", "reject", "timeout" (no
  // answer in time) or "cancel" (the caller's CANCEL). Later outcomes change nothing.
  void settleIncoming(const std::shared_ptr<Call>& c, const std::string& outcome);

  // Closes a stopped recording's file in the background and tells the user how it went (then runs after),
  // unless the phone has closed meanwhile.
  void finishRecording(const std::shared_ptr<audio::QueuedRecorder>& recorder, const std::string& path,
                       std::function<void()> after) {
    closingRecordings_.finish(recorder, path, std::move(after));
  }

  audio::Engine* engine() const { return audio_; }
  const PhoneOptions& options() const { return opts_; }
  Clock& clock() const { return clock_; }
  Clock& mediaClock() const { return *opts_.mediaClock; }
  void emit(const std::string& name, const nlohmann::json& payload) const {
    if (emit_) emit_(name, payload);
  }

 private:
  struct Attempt;
  // The agent and dialog layer of one connection attempt. A call keeps the line it was set up on until it
  // ends and its task has sent its last message, also when a newer attempt has replaced it; a replaced
  // line is closed when its last user leaves.
  struct Line {
    std::shared_ptr<sip::UserAgent> ua;
    std::shared_ptr<sip::DialogLayer> dg;
    Context serving;
    // What its REGISTER learned of the account's server: whose challenges alone its calls answer.
    std::shared_ptr<sip::AccountServer> server;
    std::atomic<bool> retired{false};  // new calls on it are refused
    int users = 0;                     // calls in the table and call tasks on it; under the phone's lock
    std::string key;                   // the lineKey of its settings and its route
  };
  // Keeps the line of the call open until the returned hold is let go (none when the call has no line).
  std::shared_ptr<void> holdLineOf(const std::string& callID);
  void leaveLine(const std::shared_ptr<Line>& line);
  struct RingingWait;
  Phone(audio::Engine* engine, Emitter emit, PhoneOptions options);

  // Events leave in the order the statuses were set. With onlyFor, nothing happens unless that attempt is
  // still the current one.
  void setStatus(std::string state, std::string text, const Attempt* onlyFor = nullptr);
  // Connect's work; keepLine lets the new attempt register on the current line when its settings and
  // route are those the line was made for.
  void connect(bool keepLine);
  void connectLocked(bool keepLine);  // the connection lock held
  // Ends the current attempt. With keepFor (a lineKey), a current line made for it stays current and the
  // removal of its binding is handed back instead of done; otherwise (none) the binding goes and the line is
  // retired.
  // announce: says "Conectando…" once the ended attempt can no longer set a status.
  std::optional<std::function<void()>> endAttempt(const std::optional<std::string>& keepFor, bool announce);
  // The codecs, media address and SDES-SRTP of the settings, for the calls set up from now on.
  void applyMediaSettings(const std::shared_ptr<sip::DialogLayer>& layer) const;
  void registrationTask(std::shared_ptr<Attempt> a);
  // A new agent and dialog layer for the attempt, bound to the local address, not yet serving.
  Result<std::shared_ptr<Line>> openLine(const std::shared_ptr<Attempt>& a, const std::string& local);
  // Serving could not start on the attempt's port: says so, waits as after a failure or until a replaced
  // line frees a port, then starts a fresh attempt.
  void retryWhenPortFree(const std::shared_ptr<Attempt>& a, const Error& serveErr);
  // Replaces attempt a by a new one on a task of its own, unless a newer attempt has replaced it already.
  void startFreshAttempt(const std::shared_ptr<Attempt>& a);
  // A replaced line has closed: an attempt that could not serve on its port tries again at once.
  void portFreed();
  Error keepRegistered(const Context& ctx, sip::RegisterTransaction& tx, std::chrono::milliseconds interval);
  void watchNetwork(const Context& ctx);
  void handleIncoming(std::shared_ptr<sip::ServerDialog> dialog);
  // What the line's dialog layer hands new INVITE dialogs to.
  std::function<void(std::shared_ptr<sip::ServerDialog>)> incomingHandler(const std::shared_ptr<Line>& line);
  // Enters a ringing call in the table unless kMaxRingingCalls ring already.
  bool admitRinging(const std::shared_ptr<Call>& c, const std::shared_ptr<RingingWait>& wait);
  // The answered call's media and then its connected life, on the call's own task.
  void answerIncoming(const std::shared_ptr<Call>& c, const std::shared_ptr<sip::ServerDialog>& dialog);
  // Closes a replaced line now, or keeps it until its last call has left the table.
  void retireLine(std::shared_ptr<Line> line);
  static void closeLine(Line& line);
  void closeOnce();
  std::shared_ptr<Call> ringingChoice(const std::string& id) const;
  // The dialog layer while registered, none otherwise.
  std::shared_ptr<sip::DialogLayer> registeredLayer() const;
  std::string dialURI(std::shared_ptr<sip::DialogLayer> dg, const sip::Uri& uri, const std::string& name);
  Result<std::string> route(const std::string& host, int64_t port) const;

  audio::Engine* const audio_;
  const Emitter emit_;
  const PhoneOptions opts_;
  Clock& clock_;

  std::once_flag closed_;
  mutable std::mutex mu_;  // the phone lock
  config::Settings cfg_{};
  std::shared_ptr<sip::UserAgent> ua_;
  std::shared_ptr<Attempt> attempt_;  // the current attempt; its cancel ends it
  phone::Status status_{"offline", "Desconectado"};
  std::deque<phone::Status> statusQueue_;  // set but not yet emitted
  bool emittingStatus_ = false;
  // Every REGISTER of the account shares it until the account changes (registration.cpp).
  std::shared_ptr<sip::RegisterSequence> regSequence_;
  std::string regSequenceKey_;
  std::string connKey_;
  std::function<void()> unregister_;
  std::string boundIP_;
  std::string srvHost_;
  int64_t srvPort_ = 0;
  int64_t failures_ = 0;
  std::shared_ptr<sip::DialogLayer> dg_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::vector<std::string> order_;
  std::string activeID_;
  int64_t seq_ = 0;
  std::string ringMode_;      // what the table asks for
  std::string engineRings_;   // what the engine was last told; the ringer's thread only
  bool ringerPosted_ = false;  // a ringer job is queued that will apply the latest ringMode_
  std::mutex ringSeq_;  // one ringing update at a time, so no older mode overwrites a newer one
  void applyRinging();  // the ringer's job
  std::shared_ptr<Line> line_;                               // the current attempt's
  std::vector<std::shared_ptr<Line>> retired_;               // replaced, still carrying calls
  std::map<std::string, std::shared_ptr<Line>> callLines_;   // call identifier to its line
  std::map<std::string, std::shared_ptr<RingingWait>> ringingWaits_;  // ringing incoming calls' timers

  std::mutex connMu_;  // the connection lock, held only by Connect
  WakeSignal kick_;
  Context life_ = Context::background().withCancel();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ClosingRecordings closingRecordings_{emit_};
  TimerQueue timers_{clock_};  // the no-answer and auto-answer timers of every call, one thread
  Tasks tasks_;
  // Tells the engine of ring mode changes in order; one job queued at most.
  WorkerPool ringer_{{.workers = 1, .queueLimit = 1}};
};

// Codec names from the settings: the G.711 ones in the user's order, never both disabled, then
// telephone-event.
std::vector<std::string> selectCodecs(const config::Calls& calls);

}  // namespace tesk::phone
