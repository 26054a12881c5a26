// A connected call's life: connection, the media thread with statistics every 2 s, and the one teardown.
#include <future>
#include <thread>

#include "audio/engine.hpp"
#include "base/log.hpp"
#include "base/user_error_text.hpp"
#include "phone/human_cause.hpp"
#include "phone/media_io.hpp"
#include "phone/media_pump.hpp"
#include "phone/phone.hpp"
#include "phone/rx_stats.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr auto kByeLimit = 5s;
}  // namespace

void Call::run(const Context& dialog) {
  {
    std::lock_guard lk(mu);
    // Hung up while the answer was in progress: the teardown has run and closed the media, and media that
    // came after it was never attached.
    if (g.state == "ended") return;
    g.state = "active";
    g.answerTime = std::chrono::system_clock::now();
  }
  if (auto* engine = p_.engine()) engine->StopRingback();
  if (p_.ActiveID().empty() || Direction == "in") p_.setActive(ID);
  p_.updateRinging();

  auto m = media();
  double rate = m && m->codec.clockRate ? m->codec.clockRate : 8000;
  stats = std::make_shared<RxStats>(rate);
  if (m) {
    auto pump = std::make_shared<MediaPump>(*this, m, p_.mediaClock());
    std::lock_guard lk(mu);
    g.pump = std::move(pump);
  }

  // The media thread starts now and sends the first packet at once: what follows (the recording's file, the
  // desktop closing a popup as it hears of the answer) must not hold it. It runs until the dialog's end or
  // the teardown's start, whichever comes first.
  Context wake = dialog.withCancel();
  auto onDone = done_.onDone([wake] { wake.cancel(); });
  auto mediaEnded = std::make_shared<std::promise<void>>();
  auto media = [this, wake, mediaEnded] {
    runMedia(wake, [this] {
      nlohmann::json s = stats->summary();
      s["id"] = ID;
      s["codec"] = Info().Codec;
      p_.emit("stats", s);
    });
    mediaEnded->set_value();
  };
  // Without media there is nothing to send: this thread keeps the statistics once the desktop has heard.
  const bool mediaAside = m && !p_.spawn(media);

  config::Settings settings = p_.settings();
  if (settings.Calls.RecordCalls) {
    // Told as a start by hand is, or the user would take the call for recorded.
    if (Error err = startRecording(settings.Calls.RecordingsDir)) {
      log::warn("gravação", "err", err);
      p_.emit("error", "Não foi possível gravar a chamada: " + userErrorText(err));
    }
  }
  // The media thread sends from the call's clock, silence until the devices are open.
  openAudioAside();
  notify();
  if (mediaAside) {
    mediaEnded->get_future().wait();
  } else {
    media();  // no thread to be had: here, then
  }
  std::shared_ptr<sip::ServerDialog> server;
  auto ended = Call::dialog();
  Error ownEnd = ended ? ended->endCause() : Error{};  // why this side ended it, when it did
  {
    std::lock_guard lk(mu);
    server = g.server;
    if (ownEnd && g.cause.empty()) g.cause = humanCause(ownEnd);
  }
  // The far end never confirmed the answer: the call ends here, and the user would otherwise see it vanish.
  if (server && server->endedWithoutAck()) {
    p_.emit("error", "A chamada foi encerrada: o outro lado não confirmou o atendimento (faltou o ACK); a rede "
                     "ou o NAT pode estar bloqueando as respostas");
  }
  finish("ended");
}

void Call::openAudioAside() {
  auto open = [call = shared_from_this()] {
    Error err = call->openAudio();
    if (err && !call->done().done()) call->p_.emit("error", "Falha no áudio: " + userErrorText(err));
  };
  if (p_.spawn(open)) open();  // no thread to be had: here, then
}

void Call::Hangup() {
  std::string state;
  std::function<void()> cancelDial;
  std::shared_ptr<sip::ClientDialog> client;
  std::shared_ptr<sip::ServerDialog> server;
  bool answered;
  {
    std::lock_guard lk(mu);
    state = g.state;
    cancelDial = g.cancelDial;
    client = g.client;
    server = g.server;
    answered = g.media != nullptr;
    g.rejected = true;
    // From here on an answer that reaches the dialling or answering thread is ended on the wire there.
    if (state != "ringing") g.hungUp = true;
  }
  if (!answered && (state == "calling" || state == "early")) {
    if (cancelDial) cancelDial();
    return;
  }
  if (state == "ringing") {
    p_.settleIncoming(shared_from_this(), "reject");  // an answer given just before stands
    return;
  }
  if (!answered && state == "answering") {
    // Refused when the answer has not gone out yet; otherwise the answering thread follows it with a BYE.
    if (server) (void)server->respond(603, "Decline");
    finish("hangup");
    return;
  }
  // Our microphone stops with the hang-up, not once the far end has answered the BYE; and the call stops
  // counting as established (for call waiting and auto-answer) then, not once its devices are released. The
  // recording ends there too: a BYE left unanswered must not add its wait to the file.
  closeAudio("ended");
  stopRecording();
  Context limit = Context::background().withTimeout(kByeLimit);
  if (client) {
    client->bye(limit);
  } else if (server) {
    server->bye(limit);
  }
  limit.cancel();
  finish("hangup");
}

void Call::endAnswered(sip::Dialog& dialog) {
  Context limit = Context::background().withTimeout(kByeLimit);
  (void)dialog.bye(limit);
  limit.cancel();
}

void Call::finish(const std::string& reason) {
  std::call_once(finished_, [&] { teardown(reason); });
}

void Call::teardown(const std::string& reason) {
  done_.cancel();
  std::shared_ptr<MediaIO> m;
  std::shared_ptr<sip::ClientDialog> client;
  std::shared_ptr<sip::ServerDialog> server;
  {
    std::lock_guard lk(mu);
    g.state = "ended";
    g.endTime = std::chrono::system_clock::now();
    if (g.cause.empty() && reason == "timeout") g.cause = "Sem resposta";
    m = g.media;
    client = g.client;
    server = g.server;
  }
  // The microphone and the sending stop first; the recording then takes what is queued in the background.
  closeAudio();
  if (m && m->close) m->close();
  stopRecording();
  if (client) client->close();
  if (server) server->close();
  p_.removeCall(*this);
  if (auto* engine = p_.engine()) engine->StopRingback();
  p_.updateRinging();
  p_.emit("ended", Info());
}

void Phone::HangupAll() {
  for (const auto& c : list()) c->Hangup();
}

void Phone::Shutdown() {
  const bool hadCalls = hasCalls();
  HangupAll();
  if (hadCalls) std::this_thread::sleep_for(300ms);  // lets the last BYEs' answers arrive before the agent closes
  Disconnect();
}

}  // namespace tesk::phone
