// Model client costs: per streamed fragment (transport, line splitting, JSON parsing, callback), the
// parsing alone side by side with reading each chunk as a whole JSON tree, and the time from a stop
// request to the blocked chat call returning cancelled. The endpoint is the fake chat server on
// 127.0.0.1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "bench_facts.h"
#include "fakes/chat_server.h"
#include "llm/client.h"
#include "llm/streams.h"
#include "net/http.h"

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

// One streamed chunk as endpoints send them: envelope members, one choice, one delta.
Json chunk_with(const Json& delta) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
}

// The three kinds of fragment an answer is made of.
enum class Kind { Content, Reasoning, Arguments };

Json delta_for(Kind kind, int i) {
  std::string piece = "tok" + std::to_string(i % 10) + " ";
  switch (kind) {
    case Kind::Content:
      return {{"content", piece}};
    case Kind::Reasoning:  // as reasoning endpoints send it: the content member present and null
      return {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", piece}};
    case Kind::Arguments: {  // the first fragment names the call
      Json fn = i == 0 ? Json{{"name", "write_file"}, {"arguments", piece}} : Json{{"arguments", piece}};
      return {{"tool_calls", Json::array({{{"index", 0}, {"function", fn}}})}};
    }
  }
  return {};
}

// The event lines of 10000 fragments, without their blank separators.
std::vector<std::string> fragment_lines(Kind kind) {
  std::vector<std::string> lines;
  for (int i = 0; i < FRAGMENTS; ++i) lines.push_back("data: " + dump_json(chunk_with(delta_for(kind, i))));
  return lines;
}

// 10000 content events. `separate`: each written on its own (a realistic endpoint); otherwise the
// whole body is written at once, so the time is the client's alone.
Reply many_fragments(bool separate) {
  Reply r = Reply::stream();
  if (separate) {
    for (int i = 0; i < FRAGMENTS; ++i) r.content("tok" + std::to_string(i % 10) + " ");
  } else {
    std::string body;
    for (const auto& line : fragment_lines(Kind::Content)) body += line + "\n\n";
    r.raw(body);
  }
  return r.finish().done();
}

void per_fragment(benchmark::State& state, size_t total) {
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["us_per_fragment"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
  state.counters["load1"] = bench::load_average();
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
  per_fragment(state, total);
}

// Client cost per fragment: the body arrives as fast as the loopback carries it.
void BM_StreamFragments(benchmark::State& state) { stream_fragments(state, false); }
BENCHMARK(BM_StreamFragments)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The anchor of the one above, same body and transport: its lines read and dropped, nothing parsed.
void BM_StreamLinesOnly(benchmark::State& state) {
  ChatServer fake;
  fake.set_default(many_fragments(false));
  size_t total = 0;
  for (auto _ : state) {
    auto req = net::make_request("POST", fake.base_url() + "/chat/completions");
    auto stream = net::Stream::open(req);
    std::string line;
    size_t count = 0;
    while (stream->read_line(line) == net::ReadResult::Data) count += line.size() > 6;
    if (count < FRAGMENTS) state.SkipWithError("lines lost");
    total += FRAGMENTS;
  }
  per_fragment(state, total);
}
BENCHMARK(BM_StreamLinesOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same with every event written separately by the server (includes the server's own pace).
void BM_StreamFragmentsWrittenSeparately(benchmark::State& state) { stream_fragments(state, true); }
BENCHMARK(BM_StreamFragmentsWrittenSeparately)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Parsing alone, 10000 lines of one kind per iteration: `events` is the stream parser as the client
// uses it; `tree`, its anchor, parses each chunk into a whole JSON tree and reads the fragment from it.
// `vs_tree` is the events median over the tree median of the same kind, in the same run.
std::map<std::string, double> tree_ns;  // by kind

void BM_ParseFragments(benchmark::State& state, Kind kind, bool tree) {
  const auto lines = fragment_lines(kind);
  size_t fragments = 0;
  std::string sink;
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    size_t count = 0;
    if (tree) {
      for (const auto& line : lines) {
        Json chunk = parse_json_or_discarded(std::string_view(line).substr(6));
        const Json& delta = chunk["choices"][0]["delta"];
        const Json* piece = kind == Kind::Content     ? &delta["content"]
                            : kind == Kind::Reasoning ? &delta["reasoning_content"]
                                                      : &delta["tool_calls"][0]["function"]["arguments"];
        sink.assign(piece->get_ref<const std::string&>());
        ++count;
      }
    } else {
      llm::TextCallback on_text = [&](const std::string& s) {
        sink.assign(s);
        ++count;
      };
      llm::ChatStreamParser parser(&on_text, &on_text);
      for (const auto& line : lines) parser.feed(line);
      if (kind == Kind::Arguments) count = parser.finish().tool_calls.empty() ? 0 : lines.size();
    }
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(sink);
    if (count != lines.size()) state.SkipWithError("fragments lost");
    fragments += count;
  }
  std::sort(samples.begin(), samples.end());
  double ns = samples[samples.size() / 2] * 1e9 / static_cast<double>(lines.size());
  state.counters["ns_per_fragment"] = ns;
  std::string name = kind == Kind::Content ? "content" : kind == Kind::Reasoning ? "reasoning" : "arguments";
  if (tree) tree_ns[name] = ns;
  else if (tree_ns.count(name)) state.counters["vs_tree"] = ns / tree_ns[name];
  state.SetItemsProcessed(static_cast<int64_t>(fragments));
}
BENCHMARK_CAPTURE(BM_ParseFragments, content_tree, Kind::Content, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFragments, content_events, Kind::Content, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFragments, reasoning_tree, Kind::Reasoning, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFragments, reasoning_events, Kind::Reasoning, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFragments, arguments_tree, Kind::Arguments, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFragments, arguments_events, Kind::Arguments, false)->Unit(benchmark::kMillisecond);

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // What the figures were taken on, printed with them (each benchmark adds the load at its end).
  bench::add_machine_facts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
