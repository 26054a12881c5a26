#pragma once
// File work behind the pages' dialogs: adopting a chosen ringtone into the settings folder, writing
// a text export, clearing the recordings bookmark after a folder pick, and opening a folder in the
// desktop's file manager. The dialogs themselves are the desktop's; these take what the user chose.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::config {
class Store;
}

namespace tesk::app {

// Folder inside the settings folder that keeps copies of the ringtones the user picked.
inline constexpr const char* kRingtoneFolder = "toques";

// Copies src to dst, creating dst's missing folders; equal texts copy nothing. A file already at dst
// is replaced. A failed copy may leave a partial dst behind.
Error copyFile(const std::string& src, const std::string& dst);

// The path the settings should keep for a ringtone the user chose: its copy in the ringtone folder,
// or the chosen file itself when the copy fails (logged). An empty choice (cancel) gives "".
std::string adoptRingtone(const std::string& chosen, const std::string& settingsDir);

// The folder where exports are proposed: "Downloads" inside $HOME when that folder exists, else $HOME
// itself; relative to the working folder when HOME is unset.
std::string exportFolder();

// Writes content byte for byte to path, creating or truncating it; returns path. An empty path (the
// user cancelled) writes nothing and gives "".
Result<std::string> saveText(const std::string& path, const std::string& content);

// A folder was picked for the recordings: any stored bookmark of the old folder no longer applies.
// Best effort: the store's outcome is not reported.
void clearRecordingsBookmark(config::Store& store);

// Whether a file can be made in folder (a read-only disk, a folder of another user): tried with a file that
// is removed at once, since only the attempt tells for every file system.
Error checkWritableFolder(const std::string& folder);

// Creates the folder when missing (best effort) and starts the file manager on it without waiting
// for it and without a shell in between.
Error openFolder(const std::string& path, const std::string& program = "xdg-open");

// The first UTF-8 code point of key ("" for an empty key or a broken first sequence).
std::string firstCodePoint(std::string_view key);

}  // namespace tesk::app
