// The verified installer download from the loopback fake cloud: throughput with the SHA-256 digest
// computed as the body streams, and how much resident memory the download adds (counter rss_growth_mb).
// Compare with `curl -o` of the same file (see README).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/cloud.h"
#include "fakes/cloud_server.h"

namespace {

constexpr size_t FILE_BYTES = 200u << 20;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_VerifiedDownload(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "nimbra-cloud-bench";
  std::filesystem::create_directories(dir);
  ::setenv("NIMBRA_DATA_DIR", dir.c_str(), 1);
  nimbra::fakes::CloudServer fake;
  std::string bytes(FILE_BYTES, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  fake.set_installer("Setup.exe", bytes);
  std::string url = fake.base() + "/files/Setup.exe";
  { std::ofstream(dir / "reference.bin", std::ios::binary) << bytes; }
  std::string digest = nimbra::cloud::file_sha256(dir / "reference.bin");
  std::filesystem::remove(dir / "reference.bin");
  bytes.clear();
  bytes.shrink_to_fit();
  long peak_growth = 0;
  for (auto _ : state) {
    long before = rss_kb();
    long peak = before;
    nimbra::cloud::download_update(url, "Setup.exe", digest, [&](long long, long long) {
      long now = rss_kb();
      if (now > peak) peak = now;
    });
    peak_growth = std::max(peak_growth, peak - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FILE_BYTES));
  state.counters["rss_growth_mb"] = static_cast<double>(peak_growth) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
