#pragma once
// Whether a check runs inside the rig (tests/peers/run.sh starts Kamailio and names its control socket).
// Outside it a check prints kNotRun and stops: ctest shows it as skipped (SKIP_REGULAR_EXPRESSION), never as
// passed. Inside it a check that cannot run fails, naming what was missing.
#include <cstdlib>

namespace tesk::interop {

inline constexpr const char* kNotRun = "NOT RUN: not inside the rig (tests/peers/run.sh)";

inline bool insideRig() {
  const char* v = std::getenv("KAMCMD_SOCK");
  return v && *v;
}

}  // namespace tesk::interop
