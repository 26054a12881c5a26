#pragma once
// The program file on disk: whether its folder takes new files, the staged replacement, the swap and the
// start of the new program, and the new program's wait for the old one to end.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::app {

// Environment variable that hands the new program the read end of a pipe the old program holds open.
inline constexpr const char* kHandoverEnv = "MORLIND_TESK_UPDATE_FD";

// The running program's file with symbolic links resolved; empty when it cannot be determined.
std::string runningProgramPath();
// The running program's arguments after the program path.
std::vector<std::string> runningProgramArguments();

// True when a new file can be created in the program's folder (main.exeDirWritable).
bool exeDirWritable();
bool exeDirWritable(const std::string& programPath);

// A file owned by this process while an update arrives; removed again unless swapped in.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

class StagedFile {
 public:
  // Creates ".morlind-update-<number>" exclusively, readable only by the owner, beside the program.
  static Result<StagedFile> create(const std::string& programPath);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Error write(std::string_view piece);
  // Flushes the file to disk and gives it the program's permission bits; call only once it has been verified.
  Error makeExecutable(const std::string& programPath);
  const std::string& path() const { return path_; }
  // The file is no longer ours to remove (it has been renamed over the program).
  void release() { path_.clear(); }

 private:
  StagedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  FileDescriptor fd_;
};

// Renames the staged file over the program and starts it with the arguments. When the start fails the
// previous program file is put back. On success returns the write end of the hand-over pipe: the new
// program waits until it is closed, which happens at the latest when this process ends.
Result<FileDescriptor> swapAndStart(const std::string& programPath, StagedFile& staged,
                                    const std::vector<std::string>& arguments);

// The first step of a program started by swapAndStart: waits until the program that started it has ended
// (or the limit passed). Does nothing for a program started otherwise. Call before any thread starts.
void awaitPreviousProgram(std::chrono::milliseconds limit = std::chrono::seconds(60));

// True once awaitPreviousProgram found that an update started this program: the instance that started
// it may still hold the single-instance lock for a moment while it ends.
bool startedByUpdate();

// Removes the staged downloads and backup links that an update killed half-way left beside the program.
// Call only in the running instance, before any update of its own starts.
void removeUpdateLeftovers(const std::string& programPath);

}  // namespace tesk::app
