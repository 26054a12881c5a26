#pragma once
// The rig's variables and its command-line tools, for the phone's checks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../inside_rig.hpp"

namespace tesk::phone::testing {

using tesk::interop::insideRig;
using tesk::interop::kNotRun;

inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A file of this check's run folder (the rig's run folder, one per check under ctest), which it makes.
inline std::string workFile(const std::string& name) {
  std::filesystem::path dir = env("TESK_RIG_WORK", "/tmp");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return (dir / name).string();
}

// Runs a shell command and returns what it printed.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// One linphone-daemon peer, its output read line by line.
class Linphone {
 public:
  explicit Linphone(const std::string& args) {
    pipe_ = popen(("bash \"" + env("TESK_RIG") + "/linphone/peer.sh\" " + args + " 2>&1").c_str(), "r");
    reader_ = std::thread([this] {
      char line[4096];
      while (pipe_ && fgets(line, sizeof line, pipe_)) {
        std::lock_guard lk(mu_);
        out_ += line;
        cv_.notify_all();
      }
    });
  }
  ~Linphone() {
    reader_.join();
    if (pipe_) pclose(pipe_);
  }
  bool await(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// Asks the rig's Kamailio, e.g. kamcmd("ul.dump").
inline std::string kamcmd(const std::string& args) {
  return run("kamcmd -s \"" + env("KAMCMD_SOCK") + "\" " + args + " 2>&1");
}

// Drops the rig user's registrations, so that a dead peer of an earlier test gets no calls.
inline void dropRegistrations(const std::string& user) { kamcmd("ul.rm location s:" + user); }

// Waits until something listens on this UDP port (10 s at most).
inline bool awaitUdpPort(int port) {
  for (int i = 0; i < 100; ++i) {
    if (!run("ss -Hlnu 'sport = :" + std::to_string(port) + "'").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A peer program in its own process group with its output in a file; the group is killed when the test
// lets the peer go before it ended.
class Peer {
 public:
  Peer(const std::string& name, const std::string& command)
      : out_(workFile("phone-" + name + "-" + std::to_string(::getpid()) + ".out")) {
    std::remove(out_.c_str());  // an earlier run's output is not this one's
    // Built before the fork: the child only calls what is safe in a copy of a threaded process.
    std::string full = command + " >\"" + out_ + "\" 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/bash", "bash", "-c", full.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits until the output holds text; false after the limit.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The exit status, waiting at most limit; -1 while it still runs.
  int exitCode(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tesk::phone::testing
