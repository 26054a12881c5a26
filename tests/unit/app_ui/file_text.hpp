#pragma once
// Whole files read and written by the tests, as text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tesk::app::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace tesk::app::testing
