#pragma once
// A private PulseAudio daemon for one test program: two null sinks and a 440 Hz sine source on a
// socket of its own, with its own HOME and runtime folder, so it never meets a user's sound server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tesk::audio::testing {

// Runs a program with arguments; returns its pid or -1.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& outFile,
                          const std::string& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PulseDaemon {
 public:
  static constexpr const char* kSinkA = "tesk_ring_a";
  static constexpr const char* kSinkB = "tesk_ring_b";
  static constexpr const char* kSource = "tesk_sine";
  // Module arguments cannot carry blanks here; a non-ASCII letter checks that ids hold UTF-8 bytes.
  static constexpr const char* kSinkADescription = "Tesk-Saída-A";
  static constexpr const char* kSinkBDescription = "Tesk-Saída-B";
  static constexpr const char* kSourceDescription = "Tesk-Seno-440";
  static constexpr double kSourceHz = 440;

  // Starts the daemon and points this process's PulseAudio clients (SDL included) at it.
  // On failure, `error()` says why.
  PulseDaemon() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error_ = "não foi possível criar a pasta temporária";
      return;
    }
    dir_ = pattern;
    auto home = dir_ / "home";
    auto run = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    socket_ = (run / "native").string();
    auto script = (dir_ / "tesk.pa").string();
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
                          << "load-module module-null-sink sink_name=" << kSinkA
                          << " sink_properties=device.description=" << kSinkADescription << "\n"
                          << "load-module module-null-sink sink_name=" << kSinkB
                          << " sink_properties=device.description=" << kSinkBDescription << "\n"
                          << "load-module module-sine-source source_name=" << kSource << " rate=8000 frequency="
                          << kSourceHz << " source_properties=device.description=" << kSourceDescription << "\n"
                          << "set-default-sink " << kSinkA << "\n"
                          << "set-default-source " << kSource << "\n";

    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", run.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    unsetenv("MORLIND_AUDIO_NULL");

    log_ = (dir_ / "pulseaudio.log").string();
    // -n: no default script, only ours. As root the daemon warns but runs in per-user mode. Real-time
    // priority where the system grants it, as a desktop's sound server has: on a loaded machine a server
    // without it falls behind the clock and delivers less than real time.
    pid_ = spawnProgram({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=false",
                         "--use-pid-file=no", "--disallow-module-loading=no", "--realtime=yes", "--high-priority=yes",
                         "--log-target=stderr", "-F", script},
                        "/dev/null", log_);
    if (pid_ < 0) {
      error_ = "pulseaudio não pôde ser executado (instale pulseaudio e pulseaudio-utils)";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "pulseaudio terminou ao iniciar: " + readText(log_);
        return;
      }
      if (pactl({"info"})) {
        // Every device of the script must be there: SDL's PulseAudio driver cannot cope with a
        // server that has no sink at all.
        std::string sinks = pactlOutput({"list", "short", "sinks"}), sources = pactlOutput({"list", "short", "sources"});
        if (sinks.find(kSinkA) == std::string::npos || sinks.find(kSinkB) == std::string::npos ||
            sources.find(kSource) == std::string::npos) {
          error_ = "pulseaudio iniciou sem os dispositivos de teste: " + readText(log_);
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "pulseaudio não aceitou conexões em 10 s: " + readText(log_);
  }

  ~PulseDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitExit(pid_);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }

  bool pactl(const std::vector<std::string>& args) const { return pactlRun(args, "/dev/null"); }
  // What pactl wrote, or empty when it failed.
  std::string pactlOutput(const std::vector<std::string>& args) const {
    auto out = (dir_ / "pactl.out").string();
    return pactlRun(args, out) ? readText(out) : std::string();
  }

  // Starts recording a sink's monitor (or a source) as 16-bit mono at `rate`.
  struct Recording {
    pid_t pid;
    std::string file;
  };
  Recording record(const std::string& device, int rate, const std::string& name) const {
    auto file = (dir_ / (name + ".raw")).string();
    // A short latency makes the recorder hand over its data as it arrives, not in 2 s blocks.
    pid_t pid = spawnProgram({"parec", "-s", "unix:" + socket_, "-d", device, "--raw", "--format=s16le",
                              "--rate=" + std::to_string(rate), "--channels=1", "--latency-msec=20"},
                             file, (dir_ / "parec.log").string());
    return {pid, file};
  }
  // Waits until the recorder is connected and writing (the machine may be slow to start it).
  static bool started(const Recording& r) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      if (std::filesystem::file_size(r.file, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Stops the recorder and returns what it recorded, in [-1, 1].
  static std::vector<float> finish(const Recording& r) {
    if (r.pid > 0) {
      kill(r.pid, SIGINT);
      waitExit(r.pid);
    }
    return recorded(r);
  }
  // What the recorder has written so far, leaving it running.
  static std::vector<float> recorded(const Recording& r) {
    std::ifstream in(r.file, std::ios::binary);
    std::vector<float> out;
    std::int16_t v;
    while (in.read(reinterpret_cast<char*>(&v), 2)) out.push_back(v / 32768.0f);
    return out;
  }

 private:
  bool pactlRun(const std::vector<std::string>& args, const std::string& out) const {
    std::vector<std::string> all{"pactl", "-s", "unix:" + socket_};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawnProgram(all, out, (dir_ / "pactl.log").string());
    return pid > 0 && waitExit(pid) == 0;
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::string log_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace tesk::audio::testing
