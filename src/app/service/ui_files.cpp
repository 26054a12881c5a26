/*
 * Performs the file-system work behind the pages' dialogs with raw POSIX descriptors: copying a
 * ringtone, writing an export, probing a folder for writes, starting the file manager, and taking
 * the first character of a key. Fd closes descriptors on every early return, and closeChecked
 * releases one first, so a failed close is reported and the destructor does not close it again.
 */
#include "app/service/ui_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <QString>
#include <QStringList>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "config/store.hpp"

namespace fs = std::filesystem;

namespace tesk::app {

namespace {

// Closes the descriptor on every exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Error writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A short write advances data and loops with the rest; an interrupted call is retried.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", "", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error closeChecked(Fd& f, const std::string& path) {
  if (::close(f.release()) != 0) return systemError("close", path, errno);
  return {};
}

}  // namespace

Error copyFile(const std::string& src, const std::string& dst) {
  if (src == dst) return {};
  // The source is opened first, so a missing source fails before any folder or dst file is made.
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return systemError("open", src, errno);
  std::error_code ec;
  // The same file under another spelling (a linked folder, "..") would be emptied by its own copy.
  if (fs::equivalent(src, dst, ec) && !ec) return {};
  fs::path folder = fs::path(dst).parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return systemError("mkdir", folder.string(), ec);
  }
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return systemError("open", dst, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", src, errno);
    }
    if (Error err = writeAll(out.fd, buf, static_cast<std::size_t>(n))) return err;
  }
  // Only out's close is checked; in is closed by its Fd.
  return closeChecked(out, dst);
}

std::string adoptRingtone(const std::string& chosen, const std::string& settingsDir) {
  if (chosen.empty()) return "";
  // For example, chosen "/x/bell.mp3" with settingsDir "/cfg" gives "/cfg/toques/bell.mp3".
  std::string dst = (fs::path(settingsDir) / kRingtoneFolder / fs::path(chosen).filename()).string();
  if (Error err = copyFile(chosen, dst)) {
    log::warn("toque: cópia falhou, usando o original", "err", err);
    return chosen;
  }
  return dst;
}

std::string exportFolder() {
  const char* home = std::getenv("HOME");
  const fs::path downloads = fs::path(home ? home : "") / "Downloads";
  std::error_code ec;
  if (fs::is_directory(downloads, ec) || !home) return downloads.string();
  // A dialog proposing a missing folder opens in the program's working folder instead.
  return home;
}

Result<std::string> saveText(const std::string& path, const std::string& content) {
  if (path.empty()) return std::string();
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return systemError("open", path, errno);
  if (Error err = writeAll(out.fd, content.data(), content.size())) return err;
  if (Error err = closeChecked(out, path)) return err;
  return path;
}

Error checkWritableFolder(const std::string& folder) {
  std::string probe = (fs::path(folder) / ".morlind-tesk-XXXXXX").string();
  // mkstemp fills in the XXXXXX part in place and creates the file exclusively, so the probe never
  // overwrites an existing file.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return systemError("create a file in", folder, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

void clearRecordingsBookmark(config::Store& store) {
  (void)store.Patch(R"({"calls":{"recordingsBookmark":""}})");
}

Error openFolder(const std::string& path, const std::string& program) {
  std::error_code ec;
  // An error from creating the folder is ignored; only a failed start is returned.
  if (!path.empty()) fs::create_directories(path, ec);
  // A leading "-" would read as an option of the file manager.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  // Not QProcess: its detached start passes every descriptor without close-on-exec on to the child.
  return startDetached(program, {arg});
}

std::string firstCodePoint(std::string_view key) {
  if (key.empty()) return "";
  auto lead = static_cast<unsigned char>(key[0]);
  // The length comes from the lead byte: below 0x80 it is one byte, 110xxxxx two, 1110xxxx three
  // and 11110xxx four; any other lead, such as a stray continuation byte, gives 0 and so "". For
  // example, "é" is 0xC3 0xA9: 0xC3 >> 5 is 0x6, so two bytes are kept.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > key.size()) return "";
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) return "";
  }
  return std::string(key.substr(0, len));
}

}  // namespace tesk::app
