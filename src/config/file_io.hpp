#pragma once
// The few file-system steps the store needs, with errors as values.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace tesk::config {

Result<std::string> readFile(const std::string& path);

// Creates dir and its missing parents with the given permission; an existing folder is fine.
Error makeDirs(const std::string& dir, mode_t mode);

// Creates or truncates the file, leaves it readable and writable by its owner only (also when it
// existed with wider permissions), writes the text and flushes it to the disk.
Error writePrivateFile(const std::string& path, std::string_view text);

Error renameFile(const std::string& from, const std::string& to);

// Moves the file to "<path>.<label>-YYYYMMDD-HHMMSS" (local time), adding "-2", "-3"... when that
// name is taken, so that an earlier file moved aside is never replaced. Returns the new path.
Result<std::string> moveAside(const std::string& path, const std::string& label);

}  // namespace tesk::config
