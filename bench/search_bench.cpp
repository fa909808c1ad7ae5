// search_code over the generated corpus (bench/search_corpus.py), three patterns: a rare literal, an
// alternation and a class with a literal. bench/search_bench.sh runs it side by side with ripgrep and
// grep; `search_bench --scan <folder> <pattern>` runs one search and prints its counts (for hyperfine),
// `search_bench --read <folder>` only walks and reads the same files (the floor of any search).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_read.h"
#include "tools/context.h"
#include "tools/search.h"

namespace fs = std::filesystem;
namespace tools = nimbra::tools;

namespace {

std::string corpus() {
  const char* v = std::getenv("NIMBRA_SEARCH_CORPUS");
  return v && *v ? v : "/tmp/nimbra-search-corpus";
}

nimbra::Json search(const std::string& root, const std::string& pattern) {
  tools::ToolContext ctx;
  ctx.root = root;
  ctx.allow_outside = false;
  return tools::search_code(ctx, {{"query", pattern}});
}

void BM_SearchCode(benchmark::State& state, const char* pattern) {
  std::string root = corpus();
  if (!fs::exists(fs::path(root) / ".corpus-done")) {
    state.SkipWithError("no corpus: run bench/search_corpus.py first");
    return;
  }
  size_t hits = 0, scanned = 0;
  for (auto _ : state) {
    nimbra::Json r = search(root, pattern);
    hits = r["data"]["results"].size();
    scanned = r["data"]["scanned"].get<size_t>();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["files"] = static_cast<double>(scanned);
}

BENCHMARK_CAPTURE(BM_SearchCode, literal, "zqxvortexkey")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SearchCode, alternation, "zqxvortexkey|wombatquill")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SearchCode, class_literal, "[wv]ombatquill")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Walks and reads every file search_code would read; answers the bytes read.
size_t read_all(const std::string& root) {
  const auto& suffixes = tools::SEARCH_SUFFIXES();
  std::string buf;
  size_t total = 0;
  tools::walk_tree(root, [&](tools::WalkFolder& folder) {
    for (const auto& f : folder.files) {
      if (std::find(suffixes.begin(), suffixes.end(), tools::file_suffix(f.name)) == suffixes.end()) continue;
      if (nimbra::platform::read_regular_file(f.path, tools::SEARCH_MAX_FILE, buf) == nimbra::platform::ReadOutcome::ok)
        total += buf.size();
    }
    return true;
  });
  return total;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    std::printf("%zu bytes read\n", read_all(argv[2]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--scan") == 0) {
    nimbra::Json r = search(argv[2], argv[3]);
    std::printf("%zu hits in %zu files\n", r["data"]["results"].size(), r["data"]["scanned"].get<size_t>());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
