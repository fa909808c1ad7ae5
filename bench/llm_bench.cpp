// Model client costs: per streamed fragment (transport, line splitting, JSON parsing, callback), and
// the time from a stop request to the blocked chat call returning cancelled. The endpoint is the
// fake chat server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fakes/chat_server.h"
#include "llm/client.h"
#include "llm/streams.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::Reply;

namespace {

constexpr int FRAGMENTS = 10000;

Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }

llm::LLMClient client_for(const ChatServer& fake) {
  return llm::LLMClient::from_record(
      {{"id", "model-b"}, {"base_url", fake.base_url()}, {"api_key", "k"}, {"model", "m"}});
}

// 10000 content events. `separate`: each written on its own (a realistic endpoint); otherwise the
// whole body is written at once, so the time is the client's alone.
Reply many_fragments(bool separate) {
  Reply r = Reply::stream();
  if (separate) {
    for (int i = 0; i < FRAGMENTS; ++i) r.content("tok" + std::to_string(i % 10) + " ");
  } else {
    std::string body;
    for (int i = 0; i < FRAGMENTS; ++i) {
      Json chunk = {{"id", "chatcmpl-fake"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1700000000},
                    {"model", "fake-model"},
                    {"choices", Json::array({{{"index", 0},
                                              {"delta", {{"content", "tok" + std::to_string(i % 10) + " "}}},
                                              {"finish_reason", nullptr}}})}};
      body += "data: " + dump_json(chunk) + "\n\n";
    }
    r.raw(body);
  }
  return r.finish().done();
}

void stream_fragments(benchmark::State& state, bool separate) {
  ChatServer fake;
  fake.set_default(many_fragments(separate));
  auto client = client_for(fake);
  size_t total = 0;
  for (auto _ : state) {
    size_t count = 0;
    llm::ChatOptions o;
    o.on_delta = [&](const std::string& s) { count += s.size() > 0; };
    auto r = client.chat(user("x"), o);
    benchmark::DoNotOptimize(r);
    if (count != FRAGMENTS) state.SkipWithError("fragments lost");
    total += count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["us_per_fragment"] = benchmark::Counter(
      static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::OneK::kIs1000);
}

// Client overhead per fragment: the body arrives as fast as the loopback carries it.
void BM_StreamFragments(benchmark::State& state) { stream_fragments(state, false); }
BENCHMARK(BM_StreamFragments)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same with every event written separately by the server (includes the server's own pace).
void BM_StreamFragmentsWrittenSeparately(benchmark::State& state) { stream_fragments(state, true); }
BENCHMARK(BM_StreamFragmentsWrittenSeparately)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// From close_run_streams to chat() returning LLMCancelled, while the endpoint is silent mid-answer.
void BM_StopToCancelled(benchmark::State& state) {
  ChatServer fake;
  fake.set_default(Reply::stream().content("一").stall(60));
  auto client = client_for(fake);
  static std::atomic<int> seq{0};
  for (auto _ : state) {
    std::string run = "run-bench-" + std::to_string(++seq);
    std::promise<std::chrono::steady_clock::time_point> ended;
    auto done = ended.get_future();
    std::thread caller([&] {
      llm::ChatOptions o;
      o.run_id = run;
      try {
        client.chat(user("x"), o);
      } catch (const llm::LLMCancelled&) {
      } catch (const std::exception&) {
      }
      ended.set_value(std::chrono::steady_clock::now());
    });
    // Wait until the call is reading its (silent) stream.
    while (llm::open_stream_count(run) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto t0 = std::chrono::steady_clock::now();
    llm::close_run_streams(run);
    auto t1 = done.get();
    caller.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    fake.release_stalls();  // the fake's worker goes back to its pool
  }
  fake.release_stalls();
}
BENCHMARK(BM_StopToCancelled)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
