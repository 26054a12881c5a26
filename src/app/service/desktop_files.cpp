/*
 * Puts the desktop entries on disk and reads them back. Locations follow the XDG base directory
 * variables with $HOME fallbacks. Every write goes through writeFileAtomically, a temporary file
 * renamed over the target, so the old file is never left half rewritten. AutostartEntry judges on
 * or off from the file's presence and content; registerUrlHandlers writes the handler entry, then
 * merges mimeapps.list.
 */
#include "app/service/desktop_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "app/service/desktop_entry.hpp"

namespace tesk::app {

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const char* fallbackUnderHome) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset; with HOME unset too, the result is the bare suffix, such as
  // "/.config".
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + fallbackUnderHome;
}

Result<std::string> readFile(const std::string& path) {
  // Binary mode keeps the bytes as stored; a failed open reports errno with the path.
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("não foi possível ler", path, errno);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// An entry the desktop switched off: "Hidden=true" (any desktop) or "X-GNOME-Autostart-enabled=false"
// (GNOME's own switch) in the [Desktop Entry] group.
bool switchedOff(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    const std::string l = trimmed(line);
    // Each header line switches group, so keys under other groups, such as actions, are ignored.
    if (l.starts_with("[")) inEntry = l == "[Desktop Entry]";
    const auto eq = l.find('=');
    if (!inEntry || eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(l).substr(0, eq));
    const std::string value = trimmed(std::string_view(l).substr(eq + 1));
    // Only these exact values count: "Hidden=True" or "X-GNOME-Autostart-enabled=0" leave the
    // entry on.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

std::string xdgConfigHome() { return envOr("XDG_CONFIG_HOME", "/.config"); }
std::string xdgDataHome() { return envOr("XDG_DATA_HOME", "/.local/share"); }

Error writeFileAtomically(const std::string& path, const std::string& text) {
  std::error_code ec;
  // Existing folders are not an error; only a failure to create one is.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return systemError("não foi possível criar a pasta de", path, ec);
  // The temporary file sits beside the target so the rename stays on one filesystem and swaps the
  // file in one step.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return systemError("não foi possível gravar", tmp, errno);
    out << text;
    // Flushing first makes the state check see write failures still held in the buffer; on failure
    // the partial temporary file is removed.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return fail("não foi possível gravar " + tmp);
    }
  }
  // The rename replaces an existing file; if it fails the temporary file is removed and the target
  // keeps its old text.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return systemError("não foi possível gravar", path, ec);
  }
  // The default Error tests false, as registerUrlHandlers relies on, meaning success.
  return {};
}

AutostartEntry::AutostartEntry(std::string configHome, std::string program)
    : path_(configHome + "/autostart/" + kEntryFileName), program_(std::move(program)) {}

Result<bool> AutostartEntry::enabled() {
  std::error_code ec;
  // No file means off; a failure to check is reported, not taken as off.
  if (!fs::exists(path_, ec)) {
    if (ec) return systemError("não foi possível ler", path_, ec);
    return false;
  }
  auto text = readFile(path_);
  if (!text) return text.error();
  return !switchedOff(*text);
}

// Overwrites any existing file, including one the desktop switched off, so enabling turns it back
// on.
Error AutostartEntry::enable() { return writeFileAtomically(path_, autostartEntry(program_)); }

Error AutostartEntry::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(path_, ec);
  if (ec) return systemError("não foi possível remover", path_, ec);
  return {};
}

Error registerUrlHandlers(const std::string& program, const std::string& dataHome, const std::string& configHome) {
  // The handler entry goes first; if it fails, mimeapps.list is left untouched.
  if (Error e = writeFileAtomically(dataHome + "/applications/" + kEntryFileName, urlHandlerEntry(program))) return e;
  const std::string listPath = configHome + "/mimeapps.list";
  std::string current;
  std::error_code ec;
  // Without a list, merging starts from empty text and writes a file holding only the group.
  if (fs::exists(listPath, ec)) {
    auto text = readFile(listPath);
    if (!text) return text.error();  // never overwrite a list we could not read
    current = std::move(*text);
  }
  std::vector<std::string> types;
  for (const char* scheme : kHandledSchemes) types.push_back(std::string("x-scheme-handler/") + scheme);
  return writeFileAtomically(listPath, withDefaultHandlers(current, kEntryFileName, types));
}

}  // namespace tesk::app
