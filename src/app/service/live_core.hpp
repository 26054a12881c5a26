/*
 * Adapts the phone core and the audio engine to the CoreLink calls the service makes. Each
 * operation is forwarded only when its pointer is non-null, so a null core makes that call a no-op
 * and calls() an empty list.
 */
#pragma once
// The shell's face of the running phone core and audio engine.
#include "app/service/core_link.hpp"

namespace tesk::audio {
class Engine;
}
namespace tesk::phone {
class Phone;
}

namespace tesk::app {

class LiveCore final : public CoreLink {
 public:
  // Both pointers are only stored; the class declares no destructor that deletes them.
  LiveCore(phone::Phone* phone, audio::Engine* engine) : phone_(phone), engine_(engine) {}

  void configureAudio(const config::Audio& audio) override;
  void configurePhone(const config::Settings& settings) override;
  void reopenCallAudio() override;
  std::vector<CallView> calls() override;
  void answer(const std::string& id) override;
  void reject(const std::string& id) override;
  void hangup(const std::string& id) override;
  void reconnect() override;
  void shutdown() override;

 private:
  phone::Phone* phone_;
  audio::Engine* engine_;
};

}  // namespace tesk::app
