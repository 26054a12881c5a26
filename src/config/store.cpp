#include "config/store.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "config/file_io.hpp"
#include "config/json.hpp"
#include "config/patch.hpp"
#include "base/log.hpp"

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

// A missing path or a folder in the file's place holds no settings of the user's that could be lost.
bool holdsNoFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISDIR(st.st_mode);
}

// Reads the file over `data`; returns why a file that is there could not be read or parsed. Values of
// the wrong type are not such a reason: they keep their defaults and the rest is taken.
Error load(const std::string& file, Settings& data) {
  if (holdsNoFile(file)) return {};
  auto text = readFile(file);
  if (!text) return text.error();
  auto doc = parseDocument(*text);
  if (!doc) return doc.error();
  (void)DecodeJSONValue(*doc, data);
  return {};
}

}  // namespace

std::unique_ptr<Store> Open(std::string_view path) {
  std::string file = path.empty() ? joinPath({Dir(), kSettingsFileName}) : std::string(path);
  Settings data = Defaults();
  std::string kept;
  Error blocked;
  if (Error problem = load(file, data)) {
    if (auto moved = moveAside(file, "damaged")) {
      kept = *moved;
      log::warn("configurações ilegíveis guardadas à parte; valores padrão em uso", "arquivo", kept, "err", problem);
    } else {
      blocked = fail("settings: " + file + " could not be read and is kept unchanged: " + problem.text());
      log::warn("configurações ilegíveis não puderam ser guardadas à parte; nada será salvo por cima", "arquivo", file,
                "err", moved.error());
    }
  }
  migrateSandboxRecordings(data);
  return std::unique_ptr<Store>(new Store(std::move(file), std::move(data), std::move(kept), std::move(blocked)));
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
  if (saveBlocked_) return saveBlocked_;
  if (Error err = makeDirs(std::filesystem::path(path_).parent_path().string(), 0755)) return err;
  std::string tmp = path_ + ".tmp";
  if (Error err = writePrivateFile(tmp, ToJSON(data_))) return err;
  return renameFile(tmp, path_);
}

}  // namespace tesk::config
