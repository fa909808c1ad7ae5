#include "server/startup.h"

#include "config/paths.h"

namespace nimbra::server {

void on_startup() {
  config::ensure_layout();
}

void on_shutdown() {}

}  // namespace nimbra::server
