#include "config/store.hpp"

#include <filesystem>
#include <mutex>

#include "config/file_io.hpp"
#include "config/json.hpp"
#include "config/patch.hpp"

namespace tesk::config {
namespace {

// Earlier sandboxed runs defaulted recordings to ~/Music, which the sandbox does not let us write.
void migrateSandboxRecordings(Settings& s) {
  std::string home = homeDir();
  if (home.empty() || !InSandbox() || !s.Calls.RecordingsBookmark.empty()) return;
  if (s.Calls.RecordingsDir == joinPath({home, "Music", kRecordingsFolderName})) {
    s.Calls.RecordingsDir = defaultRecordingsDir(home);
  }
}

}  // namespace

std::unique_ptr<Store> Open(std::string_view path) {
  std::string file = path.empty() ? joinPath({Dir(), kSettingsFileName}) : std::string(path);
  Settings data = Defaults();
  if (auto text = readFile(file)) {
    (void)DecodeJSON(*text, data);  // what does not decode keeps its default
  }
  migrateSandboxRecordings(data);
  return std::unique_ptr<Store>(new Store(std::move(file), std::move(data)));
}

Settings Store::Get() const {
  std::shared_lock lock(mu_);
  return clone(data_);
}

Outcome Store::Patch(std::string_view patch) {
  std::unique_lock lock(mu_);
  auto next = applyPatch(data_, patch);
  if (!next) return {clone(data_), next.error()};
  data_ = std::move(*next);
  Settings copy = clone(data_);
  return {std::move(copy), saveLocked()};
}

Outcome Store::Reset(std::string_view section) {
  std::unique_lock lock(mu_);
  Settings d = Defaults();
  if (section == "account") {
    data_.Account = std::move(d.Account);
  } else if (section == "network") {
    data_.Network = std::move(d.Network);
  } else if (section == "audio") {
    data_.Audio = std::move(d.Audio);
  } else if (section == "calls") {
    data_.Calls = std::move(d.Calls);
  } else if (section == "notifications") {
    data_.Notifications = std::move(d.Notifications);
  } else if (section == "app") {
    data_.App = std::move(d.App);
  } else {
    d.Account = std::move(data_.Account);
    data_ = std::move(d);
  }
  Settings copy = clone(data_);
  return {std::move(copy), saveLocked()};
}

Error Store::saveLocked() {
  if (Error err = makeDirs(std::filesystem::path(path_).parent_path().string(), 0755)) return err;
  std::string tmp = path_ + ".tmp";
  if (Error err = writePrivateFile(tmp, ToJSON(data_))) return err;
  return renameFile(tmp, path_);
}

}  // namespace tesk::config
