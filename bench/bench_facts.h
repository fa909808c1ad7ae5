// What a benchmark's figures were taken on: the build type, the core count and the load average, printed
// beside the figures so runs on a busy or a quiet machine can be told apart.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A fresh data folder and key folder for one benchmark run (NIMBRA_DATA_DIR and XDG_CONFIG_HOME point into
// it), removed at the end. `ok()` is false when it could not be made.
class DataFolder {
 public:
  DataFolder() : root_((std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string()) {
    if (!::mkdtemp(root_.data())) {
      root_.clear();
      return;
    }
    ::setenv("NIMBRA_DATA_DIR", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    std::error_code ec;
    std::filesystem::create_directories(data(), ec);
  }
  ~DataFolder() { remove(); }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string data() const { return root_ + "/data"; }
  // Removes the folder now (for a program that ends without running destructors).
  void remove() {
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }

 private:
  std::string root_;
};

}  // namespace nimbra::bench
