// The schedule runner's tick over a store of 10000 schedules of which none is due: what every
// 30-second wake-up costs when there is nothing to do. Also the same tick with 100 disabled schedules
// long overdue among them, which it reads and passes over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_facts.h"
#include "common/time.h"
#include "db/db.h"
#include "db/records.h"
#include "scheduler/scheduler.h"

using namespace nimbra;

namespace {

constexpr int SCHEDULES = 10000;

// Writes the schedules in one transaction: interval ones and daily ones, all due in an hour or later.
void fill_store(int disabled_overdue) {
  double t = now();
  db::write_transaction([&](db::Connection& conn) {
    for (int i = 0; i < SCHEDULES; ++i) {
      bool overdue = i < disabled_overdue;
      conn.execute(
          "INSERT INTO schedules (id, name, prompt, project_id, interval_minutes, daily_at, enabled, last_run, "
          "next_run, last_status, created_at) VALUES (?1, ?2, ?3, 'proj-default', ?4, ?5, ?6, 0, ?7, '', ?8)",
          {"sch-" + std::to_string(i), "任务 " + std::to_string(i), "定时提示 " + std::to_string(i), i % 2 ? 0 : 15,
           i % 2 ? "08:30" : "", overdue ? 0 : 1, overdue ? t - 86400 : t + 3600 + i, t - i});
    }
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run_ticks(benchmark::State& state) {
  int fired = 0;
  scheduler::Timing timing;
  timing.pause = std::chrono::milliseconds(0);
  scheduler::Scheduler s(
      [&](const Json&) {
        ++fired;
        return std::string("run-x");
      },
      nullptr, timing);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.tick());
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  if (fired != 0) state.SkipWithError("a schedule fired");
  state.counters["median_ms"] = median(samples) * 1e3;
}

void BM_TickNoneDue(benchmark::State& state) {
  db::set_database_path(std::filesystem::path(std::getenv("NIMBRA_DATA_DIR")) / "none-due.db");
  db::init_db();
  fill_store(0);
  run_ticks(state);
}
BENCHMARK(BM_TickNoneDue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_TickDisabledOverdue(benchmark::State& state) {
  db::set_database_path(std::filesystem::path(std::getenv("NIMBRA_DATA_DIR")) / "disabled.db");
  db::init_db();
  fill_store(100);
  run_ticks(state);
}
BENCHMARK(BM_TickDisabledOverdue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::DataFolder folder;
  if (!folder.ok()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db::set_database_path({});
  return 0;
}
