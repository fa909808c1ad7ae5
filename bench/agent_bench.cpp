// Multi-agent wall time: a team of three independent agents against the fake chat endpoint, where
// every agent's answer takes 300 ms to arrive, compared with a single agent of the same kind. The
// agents run in parallel, so the team should cost little more than one agent. The summary call is
// answered at once, so the figures show the agents' overlap and the run's own overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "agent/run.h"
#include "bench_facts.h"
#include "db/db.h"
#include "db/models.h"
#include "db/projects_conversations.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::RecordedRequest;
using fakes::Reply;

namespace {

constexpr double ANSWER_DELAY_S = 0.3;

// Agents' requests (system prompt + task) wait ANSWER_DELAY_S before their answer; the summary's is at once.
void script_fake(ChatServer& fake) {
  fake.set_handler([](const RecordedRequest& r) -> std::optional<Reply> {
    const Json& m = r.json["messages"];
    bool agent = m.is_array() && m.size() == 2 && m[0]["role"] == "system";
    if (agent) return Reply::text("子任务已完成，结果可验证。", 4).first_byte_delay(ANSWER_DELAY_S);
    return Reply::text("团队完成了全部子任务。");
  });
}

std::unique_ptr<agent::AgentRun> make_run() {
  Json session = db::create_session("proj-default", "bench", "auto", "");
  Json run = db::create_run(session["id"], "proj-default", "auto", "bench");
  agent::RunHooks hooks;
  hooks.emit = [](const std::string&, const Json&) {};
  hooks.request_approval = [](const Json&) { return tools::Decision{true, ""}; };
  hooks.cancel = [] { return false; };
  return std::make_unique<agent::AgentRun>(run, db::get_session(session["id"]), hooks);
}

Json agent_of(int i) {
  return {{"name", "成员" + std::to_string(i)}, {"role", "执行"}, {"task", "子任务 " + std::to_string(i)}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One agent's own tool loop: one model call answered after 300 ms.
double one_agent(agent::AgentRun& run) {
  auto start = std::chrono::steady_clock::now();
  Json result = run.worker(agent_of(0), 0, "目标");
  benchmark::DoNotOptimize(result);
  return seconds_since(start);
}

void BM_OneAgent(benchmark::State& state) {
  auto run = make_run();
  std::vector<double> samples;
  for (auto _ : state) {
    double d = one_agent(*run);
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  state.counters["median_ms"] = median(samples) * 1e3;
}
BENCHMARK(BM_OneAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The whole team step of a multi-agent run: three agents on the pool, results stored, agents_complete,
// the summary call. `ratio` is the team's median over one agent's median, measured in the same run.
void BM_TeamOfThree(benchmark::State& state) {
  auto run = make_run();
  std::vector<double> single;
  for (int i = 0; i < 5; ++i) single.push_back(one_agent(*run));
  const Json plan = {{"goal", "目标"}, {"agents", Json::array({agent_of(0), agent_of(1), agent_of(2)})}};
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = run->run_multi("目标", plan);
    double d = seconds_since(start);
    benchmark::DoNotOptimize(answer);
    samples.push_back(d);
    state.SetIterationTime(d);
  }
  state.counters["median_ms"] = median(samples) * 1e3;
  state.counters["one_agent_ms"] = median(single) * 1e3;
  state.counters["ratio"] = median(samples) / median(single);
}
BENCHMARK(BM_TeamOfThree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A fresh data folder and key folder for this run; the store lives there.
  bench::DataFolder folder;
  if (!folder.ok()) return 1;
  db::init_db();
  ChatServer fake;
  script_fake(fake);
  db::ModelInput model;
  model.id = "bench";
  model.name = "bench";
  model.base_url = fake.base_url();
  model.api_key = "k";
  model.model = "m";
  model.context_window = 32768;
  db::upsert_model(model);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fake.stop();
  return 0;
}
