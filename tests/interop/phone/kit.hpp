#pragma once
// The peers kit's variables and its command-line tools, for the phone's checks.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tesk::phone::testing {

inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Runs a shell command and returns what it printed.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace tesk::phone::testing
