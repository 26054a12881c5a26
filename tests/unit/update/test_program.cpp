// A stand-in for the program file: once the program that started it has ended, it writes its version
// and arguments into the file named by its first argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/update/program_file.hpp"

int main(int argc, char** argv) {
  tesk::app::awaitPreviousProgram(std::chrono::seconds(20));
  if (argc < 2) return 2;
  std::string marker = argv[1];
  {
    std::ofstream out(marker + ".part");
    out << TEST_PROGRAM_VERSION;
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  }
  return std::rename((marker + ".part").c_str(), marker.c_str()) == 0 ? 0 : 1;
}
