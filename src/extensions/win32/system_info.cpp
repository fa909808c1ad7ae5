// The built-in system-information tool's command on Windows.
#include "extensions/extensions.h"

namespace nimbra::extensions {

std::string system_info_command() {
  return "powershell -NoProfile -Command \"Get-CimInstance Win32_OperatingSystem | Select-Object "
         "Caption,Version,OSArchitecture | Format-List\"";
}

}  // namespace nimbra::extensions
