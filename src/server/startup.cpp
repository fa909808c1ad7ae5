#include "server/startup.h"

#include <cstdint>
#include <mutex>

#include "cloud/cloud.h"
#include "common/log.h"
#include "common/text.h"
#include "config/identity.h"
#include "config/paths.h"
#include "db/models.h"
#include "db/store.h"
#include "db/projects_conversations.h"
#include "extensions/extensions.h"
#include "lab/code_tools.h"
#include "platform/secrets.h"
#include "scheduler/scheduler.h"
#include "server/events.h"
#include "server/runs.h"
#include "tools/web.h"

namespace nimbra::server {

namespace {

// Writes and registers the built-in extensions, then registers folders copied in by hand.
void start_extensions() {
  {
    db::Connection conn = db::connect();
    extensions::seed_builtins(conn);
  }
  extensions::discover();
}

// The schedule runner: created once and never destroyed, since its thread may still be in a tick
// when the process ends.
std::mutex SCHEDULER_LOCK;
scheduler::Scheduler* SCHEDULER = nullptr;

// Starts the schedule runner. `owner` is false when another process serves the same data folder:
// that process already runs the schedules, and firing them here too would start every run twice.
void start_scheduler(bool owner) {
  if (!owner) return;
  std::lock_guard<std::mutex> lock(SCHEDULER_LOCK);
  if (!SCHEDULER) {
    auto emit = [](const std::string& kind, const Json& payload) { BUS().publish(kind, payload); };
    SCHEDULER = new scheduler::Scheduler(schedule_trigger, emit);
  }
  SCHEDULER->start();
}

void stop_scheduler() {
  std::lock_guard<std::mutex> lock(SCHEDULER_LOCK);
  if (SCHEDULER) SCHEDULER->stop();
}

// Keys stored under another per-user key (the key file was lost, or the data folder came from another
// account) read as missing; say once which models are affected (names and ids only).
void warn_lost_keys(const std::shared_ptr<spdlog::logger>& logger) {
  Json lost = db::models_with_lost_keys();
  if (lost.empty()) return;
  std::vector<std::string> names;
  for (const Json& m : lost) names.push_back(text_of(m["name"]) + " (" + text_of(m["id"]) + ")");
  logger->warn(
      "the stored API keys of {} model(s) cannot be decrypted with the key file {} and count as not set: "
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
  // The code tools run their code through the lab, which sits above the tool layer.
  lab::install_code_tools();
  // web_search asks the cloud's search proxy through the account the cloud unit keeps.
  tools::set_official_search([](const std::string& query, size_t limit) { return cloud::search_web(query, limit); });
  BUS().set_loop();
  // The log ring is attached by main's logging set-up before the service starts.
  int64_t interrupted = 0;
  if (owner) {
    interrupted = db::mark_interrupted_runs();
  } else {
    logger->warn(
        "data folder {} is in use by another Nimbra process; runs left running are not marked "
        "interrupted and schedules are not started",
        config::data_root().string());
  }
  start_scheduler(owner);
  logger->info("Nimbra Agent {} started; data={}; 标记中断运行 {} 条", config::APP_VERSION,
               config::data_root().string(), interrupted);
}

void on_shutdown() {
  stop_scheduler();
  // Ends the open event streams so the server's workers can finish.
  BUS().close_loop();
}

}  // namespace nimbra::server
