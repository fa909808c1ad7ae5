// Off Windows there is no installer to start: the downloaded file is never run; the user installs
// the new release by hand.
#include "cloud/cloud.h"
#include "common/log.h"

namespace nimbra::cloud {

bool installer_supported() { return false; }

bool launch_installer(const std::filesystem::path& path) {
  log::get("nimbra.cloud")->warn("automatic installation is not supported on this system: {}", path.string());
  return false;
}

}  // namespace nimbra::cloud
