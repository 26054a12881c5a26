#pragma once
// Recordings that were stopped (by the user, a failed write or the call's end) and are still being written:
// each writes the rest of its audio and closes its file on its recorder's own thread, then the user hears how
// it went. Nobody waits for a file but the phone's close, and that only for a moment: a recording whose disk
// keeps it longer is told as cut (its file holds a valid WAV of what was written), and is heard of no more.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::audio {
class QueuedRecorder;
}

namespace tesk::phone {

class ClosingRecordings {
 public:
  using Emitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  explicit ClosingRecordings(Emitter emit);
  // Tells the undecided as cut (close(0)).
  ~ClosingRecordings();
  ClosingRecordings(const ClosingRecordings&) = delete;
  ClosingRecordings& operator=(const ClosingRecordings&) = delete;

  // Closes the recorder in the background; once its file is closed the user hears that it was saved, or that
  // it was interrupted, and then `after` runs (on the recorder's thread), unless this has been closed.
  void finish(const std::shared_ptr<audio::QueuedRecorder>& recorder, const std::string& path,
              std::function<void()> after = nullptr);
  // Waits up to limit for the recordings being finished, tells of those still open as cut, and returns once
  // nothing of them runs here any more (a notice being told is let finish): from then on nothing is told.
  void close(std::chrono::milliseconds limit);

 private:
  struct Shared {
    Emitter emit;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> open;  // paths of the recordings being finished
    int telling = 0;             // notices being told right now
    bool closed = false;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace tesk::phone
