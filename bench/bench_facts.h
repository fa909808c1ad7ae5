// What a benchmark's figures were taken on: the build type, the core count and the load average, printed
// beside the figures so runs on a busy or a quiet machine can be told apart.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

namespace nimbra::bench {

// The one-minute load average (0 where the system does not tell).
inline double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// Adds build type, cores and load to the context Google Benchmark prints before the figures.
inline void add_machine_facts() {
#ifdef NIMBRA_BUILD_TYPE
  std::string sanitizers = NIMBRA_BUILD_SANITIZE;
  benchmark::AddCustomContext(
      "build_type", std::string(NIMBRA_BUILD_TYPE) + (sanitizers.empty() ? "" : ", sanitizers " + sanitizers));
#endif
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("load_average", std::to_string(load_average()));
}

}  // namespace nimbra::bench
