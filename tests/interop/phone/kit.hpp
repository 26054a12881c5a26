#pragma once
// The peers kit's variables and its command-line tools, for the phone's checks.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tesk::phone::testing {

inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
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
    pipe_ = popen(("bash \"" + env("PEERS_KIT") + "/linphone/peer.sh\" " + args + " 2>&1").c_str(), "r");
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

}  // namespace tesk::phone::testing
