#pragma once
// Self-update of the program: periodic and on-demand checks of the release manifest, and the installation
// of a newer release (verified download, swap of the program file, restart).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update/manifest.hpp"
#include "app/update/program_file.hpp"
#include "app/update/update_info.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk::app {

// What the updater needs of the application around it.
struct UpdaterHooks {
  std::function<bool()> callsExist;                   // the phone core lists any call, in any state
  std::function<void(bool)> setQuitting;              // the service's `quitting`, under the service's lock
  std::function<void()> quit;                         // the application's normal quit
  std::function<void(const UpdateInfo&)> announce;    // the `update` event to every window
};

struct UpdaterOptions {
  std::string currentVersion;
  std::string publicKey;      // Ed25519, standard Base64; empty: no self-update
  std::string serverAddress;  // https://host[:port] of the release manifest
  std::string downloadSite;   // named in failure texts; the server address when empty
  std::string caFile;         // certificates trusted besides the system's (tests)
  std::string programPath;    // the file to replace
  std::vector<std::string> arguments;  // given again to the new program
  Clock* clock = &systemClock();
  std::chrono::milliseconds firstCheckDelay = std::chrono::minutes(2);
  std::chrono::milliseconds checkInterval = std::chrono::hours(6);
  std::chrono::milliseconds checkTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds installTimeout = std::chrono::minutes(10);
};

// The build's server, key and site, this program's file and arguments.
UpdaterOptions defaultUpdaterOptions(std::string currentVersion);

class Updater {
 public:
  Updater(UpdaterOptions options, UpdaterHooks hooks);
  // Stops the periodic check; must not run while check or install runs on another thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Configures the updater and starts the periodic check; a missing or bad configuration leaves it off.
  void init();
  // One manifest check; never fails (a failure is reported inside the result).
  UpdateInfo check();
  // Downloads, verifies and swaps in the newer release, starts it and quits; an error in Portuguese otherwise.
  Error install();

  bool ready() const;

 private:
  struct Release {
    UpdateInfo info;
    Artifact artifact;
  };
  Result<std::optional<Release>> fetchRelease(const Context& ctx);
  Result<StagedFile> downloadAndStage(const Context& ctx, const Artifact& artifact);
  Error restart(const Context& ctx, StagedFile& staged);
  void checkLoop();
  bool writable() const;
  std::string site() const;

  UpdaterOptions opts_;
  UpdaterHooks hooks_;
  std::string key_;          // decoded public key, set once by init
  std::string manifestUrl_;  // set once by init
  Context life_;

  mutable std::mutex mu_;
  bool ready_ = false;
  bool installing_ = false;
  UpdateInfo last_;
  std::optional<Artifact> lastArtifact_;
  FileDescriptor handover_;

  std::jthread loop_;
};

}  // namespace tesk::app
