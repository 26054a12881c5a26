/*
 * Wraps the POSIX calls the settings store uses: reading a whole file, creating folders, writing
 * an owner-only file to the disk, renaming, and moving a file aside under a time-stamped name. A
 * failing errno becomes an Error that carries the operation and the path.
 */
#include "config/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tesk::config {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR retries the read. Any other error closes the descriptor and reports the errno saved
    // before close could change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Error makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || isDir(dir)) return {};
  // Tries each prefix that ends before a slash, starting the search after position 0 so that a
  // leading "/" is not tried as an empty prefix. For example, "/a/b/c" tries "/a", then "/a/b",
  // then the whole path once find returns npos. EEXIST is accepted, so a folder created by someone
  // else in the meantime does not fail.
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string prefix = dir.substr(0, pos);
    if (!isDir(prefix) && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return systemError("mkdir", prefix, errno);
    }
    if (pos == std::string::npos) break;
  }
  // A file standing where the last folder should be makes mkdir fail with EEXIST, which the loop
  // lets through; this check reports that case as ENOTDIR.
  if (!isDir(dir)) return systemError("mkdir", dir, ENOTDIR);
  return {};
}

Error writePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", path, errno);
  auto failWith = [&](const char* op) {
    int err = errno;
    ::close(fd);
    return systemError(op, path, err);
  };
  // The file holds the account password: a left-over file must not keep wider permissions.
  if (::fchmod(fd, 0600) != 0) return failWith("chmod");
  while (!text.empty()) {
    // A short write moves the view past the bytes written, so the loop ends only when all the text
    // is out.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename so that a crash cannot leave an empty settings file behind.
  if (::fsync(fd) != 0) return failWith("sync");
  // The descriptor is not retried or closed again after a failing close.
  if (::close(fd) != 0) return systemError("close", path, errno);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, errno);
  return {};
}

Result<std::string> moveAside(const std::string& path, const std::string& label) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // For example, 3 March 2024 at 14:05:09 local time gives the suffix "-20240303-140509".
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + "." + label + "-" + stamp;
  // Tries up to 999 names (base, base-2 ... base-999); if every one is taken, the result is
  // EEXIST.
  for (int n = 1; n < 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS is taken to mean the file system lacks the no-replace flag; any other errno
    // stops the search.
    if (errno != EINVAL && errno != ENOSYS) return systemError("rename", path + " " + target, errno);
    // A file system without no-replace renames: check first (the settings folder has one writer).
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link marks the name as taken.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (Error err = renameFile(path, target)) return err;
    return target;
  }
  return systemError("rename", path, EEXIST);
}

}  // namespace tesk::config
