#pragma once
// Standard error replaced by a pipe that nobody reads, already full, so every write to it blocks until the
// test reads the pipe again.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sip/trace.hpp"

namespace tesk::sip::testing {

class StuckStandardError {
 public:
  StuckStandardError() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd_ = fds[0];
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    std::string filler(4096, '.');
    while (write(STDERR_FILENO, filler.data(), filler.size()) > 0) {
    }
    fcntl(STDERR_FILENO, F_SETFL, flags);
  }
  ~StuckStandardError() { release(); }

  bool stuck() const { return readEnd_ >= 0; }

  // Reads the pipe until the trace and the log have written everything (or a few seconds passed), then puts
  // standard error back and turns the trace off. Returns what was read, the filler included.
  std::string release() {
    std::string out;
    if (readEnd_ < 0) return out;
    fcntl(readEnd_, F_SETFL, fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    auto readAll = [&] {
      ssize_t n;
      while ((n = read(readEnd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    };
    for (int i = 0; i < 1000; ++i) {
      readAll();
      if (flushTrace(std::chrono::milliseconds(5))) break;
    }
    readAll();
    setTrace(false);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(readEnd_);
    readEnd_ = -1;
    return out;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

}  // namespace tesk::sip::testing
