/*
 * Replaces the running program file and hands control to the new one. An update writes into a
 * StagedFile created beside the program and finishes it with makeExecutable; swapAndStart then
 * gives the current file a backup name, renames the staged file over it and starts the new program
 * with a hand-over pipe, renaming the backup back if the start fails. The new program's
 * awaitPreviousProgram finds the pipe's read end through kHandoverEnv and waits until the old
 * process's write end closes. removeUpdateLeftovers clears the prefixed files an interrupted
 * update left.
 */
#include "app/update/program_file.hpp"
#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

extern char** environ;

namespace tesk::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSiblingPrefix = ".morlind-update-";

// A per-thread generator gives each thread its own source of random suffixes; a name that already
// exists makes the O_EXCL open or the link fail rather than reuse it.
std::string siblingName(const std::string& programPath) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return (fs::path(programPath).parent_path() / (std::string(kSiblingPrefix) + std::to_string(rng()))).string();
}

bool startedByUpdateFlag = false;

std::string resolved(const std::string& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

void syncFolder(const std::string& path) {
  FileDescriptor dir(::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Starts the program with a pipe whose read end only the child keeps; reports exec failures through a
// second pipe that closes on a successful exec.
Result<FileDescriptor> startProgram(const std::string& path, const std::vector<std::string>& arguments) {
  // Both pipes are close-on-exec: the child clears that flag only on the hand-over read end, and
  // the report write end disappears on a successful exec, so the parent's read then sees
  // end-of-file.
  int handover[2], report[2];
  if (::pipe2(handover, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
  FileDescriptor readEnd(handover[0]), writeEnd(handover[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
  FileDescriptor reportRead(report[0]), reportWrite(report[1]);

  // Everything the child needs is built before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string prefix = std::string(kHandoverEnv) + "=";
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envStore.emplace_back(*e);
  }
  envStore.push_back(prefix + std::to_string(readEnd.get()));
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int keep = readEnd.get(), reportFd = reportWrite.get();

  pid_t pid = ::fork();
  if (pid < 0) return systemError("fork", "", errno);
  if (pid == 0) {
    // A signal mask and ignored dispositions survive execve, so the child clears the mask and
    // restores SIGPIPE's default before running the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    closeInheritedOnExec();
    ::fcntl(keep, F_SETFD, 0);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(reportFd, &e, sizeof e);
    ::_exit(127);
  }
  // The parent drops its copies so that end-of-file on the report pipe depends only on the child,
  // and the child alone holds the read end.
  reportWrite.reset();
  readEnd.reset();
  int childErrno = 0;
  ssize_t n;
  // Blocks until the exec succeeds (n is 0) or the child reports its errno; interrupted reads are
  // retried.
  do {
    n = ::read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return systemError("exec", path, childErrno);
  }
  return writeEnd;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string runningProgramPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The file holds NUL-terminated arguments: "prog" NUL "-a" NUL splits into prog and -a, the
// trailing NUL adds no empty entry, and dropping the program path leaves only -a.
std::vector<std::string> runningProgramArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool exeDirWritable() { return exeDirWritable(runningProgramPath()); }

bool exeDirWritable(const std::string& programPath) {
  if (programPath.empty()) return false;
  std::string probe = siblingName(resolved(programPath));
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Result<StagedFile> StagedFile::create(const std::string& programPath) {
  std::string path = siblingName(programPath);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("cannot create", path, errno);
  return StagedFile(path, fd);
}

StagedFile::StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  o.path_.clear();
}

StagedFile::~StagedFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error StagedFile::write(std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("cannot write", path_, errno);
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Keeps the program's rwx bits and adds owner execute, so 0640 becomes 0740; if the program cannot
// be stat'ed, 0755. The fsync before closing puts the contents on disk before any rename.
Error StagedFile::makeExecutable(const std::string& programPath) {
  struct stat st {};
  mode_t mode = ::stat(programPath.c_str(), &st) == 0 ? (st.st_mode & 0777) | S_IXUSR : 0755;
  if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0) {
    return systemError("cannot finish", path_, errno);
  }
  fd_.reset();
  return {};
}

Result<FileDescriptor> swapAndStart(const std::string& programPath, StagedFile& staged,
                                    const std::vector<std::string>& arguments) {
  // A second name for the current program file lets a failed start put it back.
  std::string backup = siblingName(programPath);
  // The hard link keeps the old file reachable under the backup name after the rename takes over
  // programPath.
  if (::link(programPath.c_str(), backup.c_str()) != 0) {
    return systemError("cannot keep the current program file", programPath, errno);
  }
  if (::rename(staged.path().c_str(), programPath.c_str()) != 0) {
    int e = errno;
    ::unlink(backup.c_str());
    return systemError("cannot replace", programPath, e);
  }
  staged.release();
  syncFolder(programPath);
  auto started = startProgram(programPath, arguments);
  if (!started) {
    // Renaming the backup back restores the old program; the new file loses its last name.
    if (::rename(backup.c_str(), programPath.c_str()) != 0) {
      const std::string failed = "cannot start the new program (" + started.error().text() + ")";
      return systemError(failed + " nor put the old one back at", programPath, errno);
    }
    syncFolder(programPath);
    return started.error().wrap("cannot start the new program");
  }
  ::unlink(backup.c_str());
  return std::move(started).value();
}

bool startedByUpdate() { return startedByUpdateFlag; }

void removeUpdateLeftovers(const std::string& programPath) {
  if (programPath.empty()) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(programPath).parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    struct stat st {};
    // Only this user's regular files: a staged download or the backup link of a killed update.
    if (!name.starts_with(kSiblingPrefix) || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid()) {
      continue;
    }
    ::unlink(e.path().c_str());
  }
}

// The flag is set whenever the variable exists, even if its value is unusable; the variable is
// then removed so later children do not inherit it.
void awaitPreviousProgram(std::chrono::milliseconds limit) {
  const char* value = std::getenv(kHandoverEnv);
  if (!value) return;
  startedByUpdateFlag = true;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  // Only a whole decimal number below 65536 counts: 7 passes, while 7x, an empty value or -1 do
  // not.
  bool number = end != value && *end == '\0' && fd >= 0 && fd < 65536;
  ::unsetenv(kHandoverEnv);
  struct stat st {};
  if (!number || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // The descriptor becomes this object's to close and is marked close-on-exec so programs started
  // later do not inherit it.
  FileDescriptor pipe(static_cast<int>(fd));
  ::fcntl(pipe.get(), F_SETFD, FD_CLOEXEC);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{pipe.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    char buf[64];
    // Data is discarded; end-of-file means the write end has closed, at the latest when the old
    // process ends, and a read error or the deadline also ends the wait.
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace tesk::app
