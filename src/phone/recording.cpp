// Recording a connected call into a stereo WAV file: the microphone left, the far end right.
#include "phone/recording.hpp"

#include <filesystem>
#include <system_error>

#include "audio/queued_recorder.hpp"
#include "audio/stream.hpp"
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

audio::Monitor recordingMonitor(const std::shared_ptr<audio::QueuedRecorder>& recorder) {
  return [recorder](std::span<const int16_t> local, std::span<const int16_t> remote) { recorder->Add(local, remote); };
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

struct NewRecording {
  std::shared_ptr<audio::QueuedRecorder> recorder;
  std::string path;
};

// The folder, a free name and the file with its header: work that waits on the disk, done with no lock held.
Result<NewRecording> createRecording(const std::string& dir, const std::string& name, int rate,
                                     audio::BeforeWrite beforeWrite) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return systemError("mkdir", dir, ec);
  std::string path = freePath(dir, name).string();
  auto file = audio::NewWavRecorder(path, rate, std::move(beforeWrite));
  if (!file) return file.error();
  auto recorder = audio::QueuedRecorder::start(*file);
  if (!recorder) {
    (void)(*file)->Close();
    fs::remove(path, ec);
    return recorder.error();
  }
  return NewRecording{*recorder, path};
}
}  // namespace

Error Call::startRecording(const std::string& dir) {
  int rate;
  {
    std::lock_guard lk(mu);
    // An ended call's recording was stopped by its teardown; a new one would never be closed. A start whose
    // file is still being made counts as running.
    if (g.recorder || g.recordingStarts || !g.media || g.state == "ended") return {};
    g.recordingStarts = true;
    rate = static_cast<int>(g.media->codec.clockRate ? g.media->codec.clockRate : 8000);
  }
  // The audio threads take the call's lock every period: the disk must not keep them waiting.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto made = createRecording(dir, recordingName(local, Direction, Number), rate, p_.options().beforeRecordingWrite);
  if (made) {
    // The failure comes on the recorder's writer thread, in the middle of a write: the stop runs as a task.
    made->recorder->setOnWriteFailure([weak = weak_from_this(), rec = std::weak_ptr(made->recorder)](const Error&) {
      if (auto self = weak.lock()) {
        self->p_.spawn([self, rec] {
          if (auto r = rec.lock()) self->endRecording(r);
        });
      }
    });
  }
  bool ended;
  {
    std::lock_guard lk(mu);
    g.recordingStarts = false;
    if (!made) return made.error();
    // The teardown came while the file was made: it stopped no recording, so this one is not kept.
    ended = g.state == "ended";
    if (!ended) {
      g.recorder = made->recorder;
      g.recordPath = made->path;
      holdRecordingLocked();
      if (g.stream) g.stream->SetMonitor(recordingMonitor(g.recorder));
    }
  }
  if (ended) {
    // Removed once closed, by the recorder's thread: the disk holds neither this thread nor the call's end.
    made->recorder->finish([path = made->path](const Error&) {
      std::error_code ec;
      fs::remove(path, ec);
    });
    return {};
  }
  notify();
  return {};
}

void Call::stopRecording() { endRecording(nullptr); }

void Call::endRecording(const std::shared_ptr<audio::QueuedRecorder>& only) {
  std::shared_ptr<audio::QueuedRecorder> recorder;
  std::string path;
  {
    std::lock_guard lk(mu);
    if (only && g.recorder != only) return;
    recorder = std::exchange(g.recorder, nullptr);
    path = g.recordPath;
    if (recorder && g.stream) g.stream->SetMonitor(nullptr);
  }
  if (!recorder) return;
  // The file takes what is queued in the background: a slow disk never holds the call or its end. Once it is
  // told how the file went, the call screen hears of it again.
  p_.finishRecording(recorder, path, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->State() != "ended") self->notify();
  });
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
