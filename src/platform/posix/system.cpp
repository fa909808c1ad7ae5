// The system facts of platform/system.h on POSIX systems.
#include <sys/utsname.h>

#include "platform/system.h"

namespace nimbra::platform {

std::string host_system_name() {
  struct utsname u {};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "Unix";
  std::string name = u.sysname;
  if (name == "Darwin") return "macOS";  // uname's name for it is not the one users know
  return name;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

}  // namespace nimbra::platform
