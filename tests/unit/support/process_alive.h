#pragma once
// Whether a process the test started (or one of its descendants) still runs. POSIX; any thread.
#include <signal.h>

#include <fstream>
#include <string>

namespace nimbra::test {

// True while the process exists and is not a zombie (an orphan may wait a while to be reaped).
inline bool alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace nimbra::test
