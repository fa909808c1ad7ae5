#include "server/startup.h"

#include <cstdint>

#include "common/log.h"
#include "common/text.h"
#include "config/identity.h"
#include "config/paths.h"
#include "db/models.h"
#include "db/store.h"
#include "db/workspace.h"
#include "platform/secrets.h"
#include "server/events.h"

namespace nimbra::server {

namespace {

// Built-in extensions are registered and installed ones discovered here, once the extension system
// exists; until then there is nothing to bring up.
void start_extensions() {}

// The schedule runner starts here once it exists. `owner` is false when another process serves the
// same data folder: that process already runs the schedules.
void start_scheduler(bool owner) { (void)owner; }

// Keys stored under another per-user key (the key file was lost, or the data folder came from another
// account) read as missing; say once which models are affected (names and ids only).
void warn_lost_keys(const std::shared_ptr<spdlog::logger>& logger) {
  Json lost = db::models_with_lost_keys();
  if (lost.empty()) return;
  std::vector<std::string> names;
  for (const Json& m : lost) names.push_back(text_of(m["name"]) + " (" + text_of(m["id"]) + ")");
  logger->warn("the stored API keys of {} model(s) cannot be decrypted with the key file {} and count as not set: "
               "{}; copy the key file along with the data folder, or enter the keys again",
               lost.size(), platform::secret_key_path().string(), join(names, ", "));
}

}  // namespace

void on_startup() {
  auto logger = log::get("nimbra.server");
  config::ensure_layout();
  // One process owns a data folder's live runs; a second one serves too but leaves them alone.
  bool owner = db::acquire_instance_lock();
  db::init_db();
  warn_lost_keys(logger);
  start_extensions();
  BUS().set_loop();
  // The log ring is attached by main's logging set-up before the service starts.
  int64_t interrupted = 0;
  if (owner) {
    interrupted = db::mark_interrupted_runs();
  } else {
    logger->warn("data folder {} is in use by another Nimbra process; runs left running are not marked "
                 "interrupted and schedules are not started",
                 config::data_root().string());
  }
  start_scheduler(owner);
  logger->info("Nimbra Agent {} started; data={}; 标记中断运行 {} 条", config::APP_VERSION,
               config::data_root().string(), interrupted);
}

void on_shutdown() {
  // Ends the open event streams so the server's workers can finish.
  BUS().close_loop();
}

}  // namespace nimbra::server
