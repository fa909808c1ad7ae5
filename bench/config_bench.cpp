// Configuration export and import of a store holding 1000 models and a settings record, and the
// self-test on a fresh store, with the time of each of its checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_facts.h"
#include "common/time.h"
#include "config/export.h"
#include "config/paths.h"
#include "db/config_io.h"
#include "db/db.h"
#include "server/routes.h"
#include "server/selftest.h"

using namespace nimbra;

namespace {

constexpr int MODELS = 1000;

void fill_models() {
  db::save_settings({{"theme", "dark"}, {"ai_name", "Bench"}, {"auto_approve", Json::array({"read", "write"})}});
  db::write_transaction([&](db::Connection& conn) {
    for (int i = 0; i < MODELS; ++i) {
      db::replace_model_row(conn, {{"id", "model-" + std::to_string(i)},
                                   {"name", "模型 " + std::to_string(i)},
                                   {"base_url", "http://127.0.0.1:9/v1"},
                                   {"api_key", "key-value-" + std::to_string(i)},
                                   {"model", "m-" + std::to_string(i)},
                                   {"priority", i},
                                   {"is_default", i == 0 ? 1 : 0},
                                   {"updated_at", now()},
                                   {"context_window", 128000},
                                   {"reasoning_effort", "low"},
                                   {"supports_vision", i % 2},
                                   {"reasoning_efforts", "[\"low\",\"high\"]"}});
    }
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f();
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  state.counters["median_ms"] = median(samples) * 1e3;
  state.counters["load1"] = bench::load_average();
}

void use_store(const char* name) {
  db::set_database_path(std::filesystem::path(std::getenv("NIMBRA_DATA_DIR")) / name);
  db::init_db();
}

// Read, shape, scan and write the document, as the export route does.
void BM_Export1000Models(benchmark::State& state) {
  use_store("export.db");
  fill_models();
  bool secrets = state.range(0) != 0;
  timed(state, [&] {
    Json doc = db::read_transaction([&](db::Connection& conn) { return db::export_config(conn, secrets); });
    benchmark::DoNotOptimize(config::export_text(doc));
  });
}
BENCHMARK(BM_Export1000Models)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Scan and store a document with 1000 models and their keys, as the import route does.
void BM_Import1000Models(benchmark::State& state) {
  use_store("import-source.db");
  fill_models();
  Json doc = db::read_transaction([&](db::Connection& conn) { return db::export_config(conn, true); });
  use_store("import.db");
  timed(state, [&] {
    benchmark::DoNotOptimize(config::scan_secrets(config::spaced_json(doc)));
    benchmark::DoNotOptimize(
        db::write_transaction([&](db::Connection& conn) { return db::import_config(conn, doc, true); }));
  });
}
BENCHMARK(BM_Import1000Models)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The self-test route's handler on a fresh store, timed as a whole; each check's median time in
// microseconds (check1_us ... check7_us) comes from a second, untimed run of the checks per iteration.
void BM_SelfTestFresh(benchmark::State& state) {
  config::ensure_layout();
  use_store("selftest.db");
  const server::Route* route = nullptr;
  for (const server::Route& r : server::all_routes())
    if (r.method == "POST" && r.pattern == "/api/selftest") route = &r;
  if (!route) {
    state.SkipWithError("no self-test route");
    return;
  }
  std::vector<double> samples;
  std::vector<std::vector<double>> per_check(7);
  bool all_passed = true;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    server::Response resp = route->handler(server::Request{});
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(d);
    state.SetIterationTime(d);
    all_passed = all_passed && parse_json(resp.body).value("ok", false);
    std::vector<double> micros;
    benchmark::DoNotOptimize(server::run_selftest_checks(&micros));
    for (size_t i = 0; i < micros.size() && i < per_check.size(); ++i) per_check[i].push_back(micros[i]);
  }
  state.counters["median_ms"] = median(samples) * 1e3;
  state.counters["load1"] = bench::load_average();
  state.counters["all_passed"] = all_passed ? 1 : 0;
  for (size_t i = 0; i < per_check.size(); ++i)
    state.counters["check" + std::to_string(i + 1) + "_us"] = median(per_check[i]);
}
BENCHMARK(BM_SelfTestFresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::DataFolder folder;
  if (!folder.ok()) return 1;
  // What the figures were taken on, printed with them (each benchmark adds the load at its end).
  bench::add_machine_facts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db::set_database_path({});
  return 0;
}
