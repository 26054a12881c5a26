#pragma once
// The phone core and the audio engine as the shell's own reactions drive them (settings changes,
// tray, shortcuts, shutdown). The program links the live objects (live_core.hpp); tests record.
#include <string>
#include <vector>

#include "app/service/call_view.hpp"
#include "config/settings.hpp"

namespace tesk::app {

class CoreLink {
 public:
  virtual ~CoreLink() = default;
  virtual void configureAudio(const config::Audio& audio) = 0;     // the engine's copy of the section
  virtual void configurePhone(const config::Settings& settings) = 0;  // reconnects only when needed
  virtual void reopenCallAudio() = 0;  // every running call reopens its audio
  virtual std::vector<CallView> calls() = 0;  // table order
  // Empty identifiers: the phone core picks the ringing call (answer, reject) or the active one.
  // Refusals ("nenhuma chamada tocando") are the phone core's to log; the shell ignores them.
  virtual void answer(const std::string& id) = 0;
  virtual void reject(const std::string& id) = 0;
  virtual void hangup(const std::string& id) = 0;
  virtual void reconnect() = 0;
  // Hangs up every call, waits briefly, unregisters and closes the SIP side.
  virtual void shutdown() = 0;
};

}  // namespace tesk::app
