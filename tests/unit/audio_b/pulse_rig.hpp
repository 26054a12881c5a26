#pragma once
// A private sound server for one test program, with its own HOME and runtime folder, so it never meets a
// user's: a PulseAudio daemon with two null sinks and a 440 Hz sine source, or PipeWire with WirePlumber and
// its PulseAudio server (as Debian 12's desktop runs them) with the two null sinks. Both are driven with
// pactl and reached by SDL through the PulseAudio protocol.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tesk::audio::testing {

// Runs a program with arguments, in a process group of its own with ownGroup; returns its pid or -1.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& outFile,
                          const std::string& errFile, bool ownGroup = false) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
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

// The first of these programs that is not on the PATH, or empty.
inline std::string missingProgram(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  for (const auto& name : names) {
    bool found = false;
    std::istringstream dirs(path ? path : "");
    for (std::string dir; !found && std::getline(dirs, dir, ':');) {
      found = !dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0;
    }
    if (!found) return name;
  }
  return {};
}

enum class SoundServer { PulseAudio, PipeWire };

inline const char* serverName(SoundServer s) { return s == SoundServer::PulseAudio ? "PulseAudio" : "PipeWire"; }

class PulseDaemon {
 public:
  static constexpr const char* kSinkA = "tesk_ring_a";
  static constexpr const char* kSinkB = "tesk_ring_b";
  static constexpr const char* kSource = "tesk_sine";  // PulseAudio only: pipewire-pulse has no sine module
  // Module arguments cannot carry blanks here; a non-ASCII letter checks that ids hold UTF-8 bytes.
  static constexpr const char* kSinkADescription = "Tesk-Saída-A";
  static constexpr const char* kSinkBDescription = "Tesk-Saída-B";
  static constexpr const char* kSourceDescription = "Tesk-Seno-440";
  static constexpr double kSourceHz = 440;
  // How long a server may take to start and settle: a busy machine takes its time, and a server that fails
  // ends before this (its end is watched).
  static constexpr auto kStartLimit = std::chrono::seconds(120);

  // Starts the server and points this process's PulseAudio clients (SDL included) at it; sink A is the
  // default sink. On failure, `error()` says why.
  explicit PulseDaemon(SoundServer server = SoundServer::PulseAudio) : server_(server) {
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
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    unsetenv("MORLIND_AUDIO_NULL");
    log_ = (dir_ / "server.log").string();
    auto missing = missingProgram(server == SoundServer::PulseAudio
                                      ? std::vector<std::string>{"pulseaudio", "pactl", "parec"}
                                      : std::vector<std::string>{"dbus-run-session", "pipewire", "wireplumber",
                                                                 "pipewire-pulse", "pactl", "parec", "pw-metadata"});
    if (!missing.empty()) {
      error_ = missing + " is not on the PATH";
      return;
    }
    if (server == SoundServer::PulseAudio) {
      startPulseAudio(run);
    } else {
      startPipeWire(run);
    }
  }

 private:
  void startPulseAudio(const std::filesystem::path& run) {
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

    setenv("PULSE_RUNTIME_PATH", run.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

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
    if (!awaitServer("pulseaudio")) return;
    // Every device of the script must be there: SDL's PulseAudio driver cannot cope with a server that has
    // no sink at all.
    std::string sinks = pactlOutput({"list", "short", "sinks"}), sources = pactlOutput({"list", "short", "sources"});
    if (sinks.find(kSinkA) == std::string::npos || sinks.find(kSinkB) == std::string::npos ||
        sources.find(kSource) == std::string::npos) {
      error_ = "pulseaudio iniciou sem os dispositivos de teste: " + readText(log_);
    }
  }

  // No systemd here, and maybe root: the three run by hand in a D-Bus session of their own (WirePlumber
  // needs one), in a process group that the destructor ends as a whole.
  void startPipeWire(const std::filesystem::path& run) {
    socket_ = (run / "pulse" / "native").string();
    unsetenv("PULSE_RUNTIME_PATH");
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    unsetenv("SDL_AUDIODRIVER");  // SDL picks its driver as on the desktop
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The session manager and the PulseAudio server give up when PipeWire's socket is not there yet; PipeWire
    // is waited for while it runs (awaitServer bounds the whole start).
    const char* script =
        "pipewire & p=$!; "
        "until [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do kill -0 $p 2>/dev/null || exit 1; sleep 0.05; done; "
        "wireplumber & exec pipewire-pulse";
    pid_ = spawnProgram({"dbus-run-session", "--", "sh", "-c", script}, "/dev/null", log_, true);
    group_ = pid_ > 0;
    if (pid_ < 0) {
      error_ = "dbus-run-session não pôde ser executado (instale dbus, pipewire, wireplumber e pipewire-pulse)";
      return;
    }
    if (!awaitServer("pipewire")) return;
    for (const char* sink : {kSinkA, kSinkB}) {
      std::string description = sink == kSinkA ? kSinkADescription : kSinkBDescription;
      if (pactlOutput({"load-module", "module-null-sink", std::string("sink_name=") + sink,
                       "sink_properties=device.description=" + description}).empty()) {
        error_ = "pipewire-pulse não carregou o dispositivo de teste " + std::string(sink) + ": " + readText(log_);
        return;
      }
    }
    // The default sink is WirePlumber's to keep: it answers once its policy runs.
    for (auto until = std::chrono::steady_clock::now() + kStartLimit;;) {
      if (pactl({"set-default-sink", kSinkA}) && pactlOutput({"get-default-sink"}).find(kSinkA) == 0) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "pipewire ended before wireplumber set the default sink: " + readText(log_);
        return;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "wireplumber did not set the default sink in " + std::to_string(kStartLimit.count()) +
             " s: " + readText(log_);
  }

  // Waits until the server answers; false, with error() set, when it ended or did not answer in time.
  bool awaitServer(const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = what + " terminou ao iniciar: " + readText(log_);
        return false;
      }
      if (pactl({"info"})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = what + " did not take connections in " + std::to_string(kStartLimit.count()) + " s: " + readText(log_);
    return false;
  }

 public:
  ~PulseDaemon() {
    if (pid_ > 0) {
      kill(group_ ? -pid_ : pid_, SIGTERM);
      waitExit(pid_);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }
  SoundServer server() const { return server_; }

  // Unloads the module that made the named sink or source, as when a device is unplugged.
  bool unloadDevice(const std::string& name) const {
    std::istringstream modules(pactlOutput({"list", "short", "modules"}));
    for (std::string line; std::getline(modules, line);) {
      for (const char* key : {"sink_name=", "source_name="}) {
        auto at = line.find(key + name);
        auto end = at == std::string::npos ? at : at + std::strlen(key) + name.size();
        if (at != std::string::npos && (end == line.size() || line[end] == ' ' || line[end] == '\t')) {
          return pactl({"unload-module", line.substr(0, line.find('\t'))});
        }
      }
    }
    return false;
  }

  // Loads a null sink or source of that name and description, as when a device is plugged in.
  bool loadNullSink(const std::string& name, const std::string& description) const {
    return pactl({"load-module", "module-null-sink", "sink_name=" + name,
                  "sink_properties=device.description=" + description});
  }
  bool loadNullSource(const std::string& name, const std::string& description) const {
    return pactl({"load-module", "module-null-source", "source_name=" + name, "description=" + description});
  }

  // PipeWire only: runs the whole graph in periods of `frames` (at its 48 kHz), so its clients get their
  // periods several at once, as a desktop with a raised quantum does. True once the graph has it.
  bool forceQuantum(int frames) const {
    pid_t pid = spawnProgram({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
                             "/dev/null", (dir_ / "pw-metadata.log").string());
    if (pid <= 0 || waitExit(pid) != 0) return false;
    auto out = (dir_ / "pw-metadata.out").string();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      pid = spawnProgram({"pw-metadata", "-n", "settings", "0", "clock.force-quantum"}, out,
                         (dir_ / "pw-metadata.log").string());
      if (pid > 0 && waitExit(pid) == 0 && readText(out).find("'" + std::to_string(frames) + "'") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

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

  SoundServer server_;
  bool group_ = false;
  std::filesystem::path dir_;
  std::string socket_;
  std::string log_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace tesk::audio::testing
