// The built-in system-information tool's command on POSIX systems.
#include "extensions/extensions.h"

namespace nimbra::extensions {

std::string system_info_command() { return "uname -a"; }

}  // namespace nimbra::extensions
