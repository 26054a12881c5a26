// Recording a connected call into a stereo WAV file: the microphone left, the far end right.
#include "phone/recording.hpp"

#include <filesystem>
#include <system_error>

#include "audio/stream.hpp"
#include "audio/wav_recorder.hpp"
#include "base/log.hpp"
#include "phone/call.hpp"
#include "phone/media_io.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

namespace fs = std::filesystem;

std::string recordingName(const std::tm& t, std::string_view direction, std::string_view number) {
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d_%H-%M-%S", &t);
  std::string dir = direction == "in" ? "recebida" : direction == "out" ? "efetuada" : "";
  std::string safe;
  for (char c : number) {
    bool forbidden = std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ||
                     static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    safe += forbidden ? '_' : c;
  }
  return std::string(when) + "_" + dir + "_" + safe + ".wav";
}

namespace {
// Two recordings named in the same second must not truncate one another.
fs::path freePath(const fs::path& dir, const std::string& name) {
  fs::path path = dir / name;
  std::error_code ec;
  for (int n = 2; fs::exists(path, ec); ++n) {
    path = dir / (fs::path(name).stem().string() + "-" + std::to_string(n) + ".wav");
  }
  return path;
}
}  // namespace

Error Call::startRecording(const std::string& dir) {
  {
    std::lock_guard lk(mu);
    // An ended call's recording was stopped by its teardown; a new one would never be closed.
    if (g.recorder || !g.media || g.state == "ended") return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir " + dir + ": " + ec.message());
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    fs::path path = freePath(dir, recordingName(local, Direction, Number));
    int rate = static_cast<int>(g.media->codec.clockRate ? g.media->codec.clockRate : 8000);
    auto recorder = audio::NewWavRecorder(path.string(), rate);
    if (!recorder) return recorder.error();
    g.recorder = *recorder;
    g.recordPath = path.string();
    // The failure comes on an audio thread inside the stream's monitor: the stop runs as a task.
    g.recorder->setOnWriteFailure([weak = weak_from_this(), rec = std::weak_ptr(g.recorder)](const Error&) {
      if (auto self = weak.lock()) {
        self->p_.spawn([self, rec] {
          if (auto r = rec.lock()) self->endRecording(r);
        });
      }
    });
    if (g.stream) {
      auto rec = g.recorder;
      g.stream->SetMonitor([rec](std::span<const int16_t> l, std::span<const int16_t> r) { rec->Add(l, r); });
    }
  }
  notify();
  return {};
}

void Call::stopRecording() { endRecording(nullptr); }

void Call::endRecording(const std::shared_ptr<audio::WavRecorder>& only) {
  std::shared_ptr<audio::WavRecorder> recorder;
  std::string path;
  {
    std::lock_guard lk(mu);
    if (only && g.recorder != only) return;
    recorder = std::exchange(g.recorder, nullptr);
    path = g.recordPath;
    if (recorder && g.stream) g.stream->SetMonitor(nullptr);
  }
  if (!recorder) return;
  (void)recorder->Close();
  if (Error failed = recorder->writeFailure()) {
    // The file lacks its end: no "saved" notice for it.
    log::warn("gravação interrompida", "arquivo", path, "err", failed);
    p_.emit("error", "A gravação foi interrompida: não foi possível gravar em " + path + " (" + failed.text() + ")");
  } else {
    p_.emit("info", "Gravação salva: " + path);
  }
  if (State() != "ended") notify();
}

bool Call::recording() const {
  std::lock_guard lk(mu);
  return g.recorder != nullptr;
}

Error Phone::ToggleRecording(const std::string& id) {
  auto c = get(id);
  if (!c) return {};
  if (c->recording()) {
    c->stopRecording();
    return {};
  }
  return c->startRecording(settings().Calls.RecordingsDir);
}

}  // namespace tesk::phone
