// A stand-in for the program file: once the program that started it has ended, it writes its version
// and arguments into the file named by its first argument, and the descriptors above 2 it inherited
// into that name followed by ".fds".
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/update/program_file.hpp"

int main(int argc, char** argv) {
  tesk::app::awaitPreviousProgram(std::chrono::seconds(20));
  if (argc < 2) return 2;
  std::string marker = argv[1];
  std::string inherited;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(d)) inherited += std::to_string(fd) + ' ';
    }
    ::closedir(d);
  }
  std::ofstream(marker + ".fds") << inherited;
  {
    std::ofstream out(marker + ".part");
    out << TEST_PROGRAM_VERSION;
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  }
  return std::rename((marker + ".part").c_str(), marker.c_str()) == 0 ? 0 : 1;
}
