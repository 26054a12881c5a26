/*
 * Finishes stopped recordings on their recorders' threads and tells the user how each one ended,
 * while close bounds how long the owner waits. finish adds the path to the shared open set and
 * hands the recorder a callback. Unless close has begun, that callback removes the path and counts
 * itself in telling while it emits its notice and runs after. close waits up to its limit for open
 * to empty, then marks closed and takes what is left as cut. It waits until telling is zero before
 * emitting the cut notices. Callbacks hold Shared by shared_ptr, so they may outlive this object.
 */
#include "phone/closing_recordings.hpp"

#include "audio/queued_recorder.hpp"
#include "base/error.hpp"
#include "base/user_error_text.hpp"
#include "base/log.hpp"

namespace tesk::phone {

ClosingRecordings::ClosingRecordings(Emitter emit) : s_(std::make_shared<Shared>()) { s_->emit = std::move(emit); }

ClosingRecordings::~ClosingRecordings() { close(std::chrono::milliseconds(0)); }

void ClosingRecordings::finish(const std::shared_ptr<audio::QueuedRecorder>& recorder, const std::string& path,
                               std::function<void()> after) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) {
      // The phone is closing: the file is closed wherever the disk lets it, and nobody is told.
      recorder->finish(nullptr);
      return;
    }
    s_->open.insert(path);
  }
  recorder->finish([s = s_, path, after = std::move(after)](const Error& failure) {
    {
      std::lock_guard lk(s->mu);
      s->open.erase(path);
      if (s->closed) {
        s->cv.notify_all();
        return;  // already told as cut
      }
      ++s->telling;
    }
    if (failure) {
      // The file lacks its end: no "saved" notice for it.
      log::warn("gravação interrompida", "arquivo", path, "err", failure);
      s->emit("error", "A gravação foi interrompida: não foi possível gravar em " + path + " (" + userErrorText(failure) + ")");
    } else {
      s->emit("info", "Gravação salva: " + path);
    }
    if (after) after();
    {
      std::lock_guard lk(s->mu);
      --s->telling;
    }
    s->cv.notify_all();
  });
}

void ClosingRecordings::close(std::chrono::milliseconds limit) {
  std::set<std::string> cut;
  {
    std::unique_lock lk(s_->mu);
    if (s_->closed) return;
    // With a zero limit, as from the destructor, open is checked once without any waiting.
    s_->cv.wait_for(lk, limit, [&] { return s_->open.empty(); });
    s_->closed = true;
    cut.swap(s_->open);
    s_->cv.wait(lk, [&] { return s_->telling == 0; });
  }
  for (const auto& path : cut) {
    log::warn("gravação cortada: o disco não acompanhou até o encerramento", "arquivo", path);
    s_->emit("error", "A gravação foi cortada ao encerrar: o disco não respondeu a tempo. O que já estava gravado "
                      "ficou em " + path);
  }
}

}  // namespace tesk::phone
