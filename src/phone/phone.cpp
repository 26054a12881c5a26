#include "phone/phone.hpp"

#include <algorithm>

#include "phone/connection_key.hpp"
#include "phone/server_address.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/invite_server.hpp"
#include "sip/user_agent.hpp"
#include "sip/trace.hpp"

namespace tesk::phone {

namespace {
// How long the close waits for recordings still writing their last audio: a disk in order needs a moment.
constexpr std::chrono::seconds kRecordingCloseLimit{1};
}  // namespace

std::unique_ptr<Phone> Phone::New(audio::Engine* engine, Emitter emit, PhoneOptions options) {
  std::unique_ptr<Phone> p(new Phone(engine, std::move(emit), std::move(options)));
  if (p->opts_.watchNetwork) {
    p->tasks_.spawn([raw = p.get()] { raw->watchNetwork(raw->life_); });
  }
  return p;
}

Phone::Phone(audio::Engine* engine, Emitter emit, PhoneOptions options)
    : audio_(engine), emit_(std::move(emit)), opts_(std::move(options)), clock_(*opts_.clock) {}

Phone::~Phone() { Close(); }

void Phone::Close() { std::call_once(closed_, [this] { closeOnce(); }); }

void Phone::closeOnce() {
  life_.cancel();
  gate_->close();  // no request handler or dialog callback is inside the phone from here on
  Disconnect();
  // Calls end locally (the shell hangs them up before); their tasks see the teardown and return. A caller
  // still waiting for an answer is told.
  for (const auto& c : list()) {
    std::shared_ptr<sip::ServerDialog> server;
    {
      std::lock_guard lk(c->mu);
      server = c->g.server;
    }
    if (server) (void)server->respond(480, "Temporarily Unavailable");
    c->finish("ended");
  }
  timers_.shutdown();
  tasks_.joinAll();
  ringer_.shutdown();
  if (audio_) applyRinging();  // the last change, which the shutdown may have dropped
  closingRecordings_.close(kRecordingCloseLimit);
  std::vector<std::shared_ptr<Line>> lines;
  {
    std::lock_guard lk(mu_);
    lines.swap(retired_);
  }
  for (auto& l : lines) closeLine(*l);
}

void Phone::retireLine(std::shared_ptr<Line> line) {
  line->retired = true;
  {
    std::lock_guard lk(mu_);
    if (line->users > 0) {
      retired_.push_back(std::move(line));
      return;
    }
  }
  closeLine(*line);
}

void Phone::closeLine(Line& line) {
  line.serving.cancel();
  line.dg->close();
  line.ua->close();
}

phone::Status Phone::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Phone::setStatus(std::string state, std::string text, const Attempt* onlyFor) {
  {
    std::lock_guard lk(mu_);
    if (onlyFor && attempt_.get() != onlyFor) return;
    status_ = {std::move(state), std::move(text)};
    statusQueue_.push_back(status_);
    if (emittingStatus_) return;  // the thread emitting now sends this one too, after the earlier ones
    emittingStatus_ = true;
  }
  for (;;) {
    phone::Status next;
    {
      std::lock_guard lk(mu_);
      if (statusQueue_.empty()) {
        emittingStatus_ = false;
        return;
      }
      next = std::move(statusQueue_.front());
      statusQueue_.pop_front();
    }
    if (emit_) emit_("status", next);
  }
}

config::Settings Phone::settings() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool Phone::hasCalls() const {
  std::lock_guard lk(mu_);
  return !calls_.empty();
}

void Phone::Configure(config::Settings s) {
  std::string key = registrationKey(s);
  bool changed;
  bool trace = s.App.DebugSIP;
  std::shared_ptr<sip::DialogLayer> layer;
  {
    std::lock_guard lk(mu_);
    cfg_ = std::move(s);
    changed = key != connKey_;
    connKey_ = std::move(key);
    layer = dg_;
    if (changed) failures_ = 0;  // another server or account: a fresh start, shown as "Conectando…"
  }
  sip::setTrace(trace);
  applyMediaSettings(layer);
  // A change the line does not depend on keeps it, with its port and the calls on it.
  if (changed) connect(true);
}

void Phone::applyMediaSettings(const std::shared_ptr<sip::DialogLayer>& layer) const {
  const config::Settings s = settings();
  sip::setRtpPortRange(static_cast<int>(s.Network.RTPPortMin), static_cast<int>(s.Network.RTPPortMax));
  if (layer) layer->updateMedia(sip::MediaConfig{codecs()}, s.Network.ExternalIP, s.Account.MediaEncryption == "sdes");
}

void Phone::Reconnect() {
  {
    std::lock_guard lk(mu_);
    failures_ = 0;
  }
  Connect();
}

std::vector<std::string> selectCodecs(const config::Calls& calls) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> disabled;
  if (calls.DisabledCodecs) {
    for (const auto& d : *calls.DisabledCodecs) disabled.push_back(lower(d));
  }
  auto isDisabled = [&](const std::string& n) { return std::find(disabled.begin(), disabled.end(), n) != disabled.end(); };
  std::vector<std::string> candidates = calls.Codecs.value_or(std::vector<std::string>{});
  candidates.push_back("PCMA");
  candidates.push_back("PCMU");
  std::vector<std::string> taken;
  for (const auto& c : candidates) {
    std::string n = lower(c);
    if (n != "pcmu" && n != "pcma") continue;  // no other codec is offered
    std::string name = n == "pcmu" ? "PCMU" : "PCMA";
    if (isDisabled(n) || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    taken.push_back(name);
  }
  if (taken.empty()) taken = {"PCMA", "PCMU"};  // a call needs some codec
  taken.push_back("telephone-event");
  return taken;
}

std::vector<std::string> Phone::codecNames() const { return selectCodecs(settings().Calls); }

std::vector<media::Codec> Phone::codecs() const {
  std::vector<media::Codec> out;
  for (const auto& name : codecNames()) {
    out.push_back(name == "PCMU" ? media::pcmu() : name == "PCMA" ? media::pcma() : media::telephoneEvent());
  }
  return out;
}

Result<std::string> Phone::route(const std::string& host, int64_t port) const {
  return opts_.routeFor ? opts_.routeFor(life_, host, port) : routeLocalIP(host, port, life_);
}

}  // namespace tesk::phone
