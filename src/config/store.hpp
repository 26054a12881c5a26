#pragma once
// The one current settings record of the running program, loaded from and saved to settings.json.
// Safe to call from any thread; every record handed out is a deep copy.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings.hpp"

namespace tesk::config {

// A change's result: the record now held and the save's error. A failed save keeps the new values.
struct Outcome {
  Settings settings;
  Error error;
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Settings Get() const;

  // Merges a nested partial JSON object (or null) into the record and saves it, also when nothing
  // changed. A patch that is not an object or null, or that does not decode, changes and saves nothing.
  Outcome Patch(std::string_view patch);

  // Resets the section named exactly ("account", "network", "audio", "calls", "notifications", "app");
  // any other name resets every section but "account". Then saves.
  Outcome Reset(std::string_view section);

  const std::string& path() const { return path_; }

  // Where Open moved a settings file that could not be read or parsed; empty when it did not.
  const std::string& keptAside() const { return keptAside_; }

  // Set when such a file could not be moved aside either: every save then fails with this error
  // rather than replace the only copy of the user's settings.
  const Error& saveBlocked() const { return saveBlocked_; }

 private:
  friend std::unique_ptr<Store> Open(std::string_view path);
  Store(std::string path, Settings data, std::string keptAside, Error saveBlocked)
      : path_(std::move(path)),
        keptAside_(std::move(keptAside)),
        saveBlocked_(std::move(saveBlocked)),
        data_(std::move(data)) {}

  // Writes data_ to path_ through a ".tmp" file and a rename; the caller holds mu_ exclusively.
  Error saveLocked();

  mutable std::shared_mutex mu_;
  const std::string path_;
  const std::string keptAside_;
  const Error saveBlocked_;
  Settings data_;
};

// Loads the store from the file (empty path: Dir()/settings.json). Never fails: a missing, unreadable or
// malformed file yields the defaults, a file with a few wrongly typed values loses only those. Writes
// nothing; a file that exists but cannot be read or parsed is moved aside (keptAside) with a WARN
// record, so that the next save cannot destroy it.
std::unique_ptr<Store> Open(std::string_view path = {});

}  // namespace tesk::config
