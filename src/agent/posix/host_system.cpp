// The operating system's name for the system prompt, from uname.
#include <sys/utsname.h>

#include <string>

#include "agent/prompt.h"

namespace nimbra::agent {

std::string host_system_name() {
  struct utsname u {};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "Unix";
  std::string name = u.sysname;
  if (name == "Darwin") return "macOS";  // uname's name for it is not the one users know
  return name;
}

}  // namespace nimbra::agent
