// A child for the Windows smoke test's process-tree stop: says "sleeping", sleeps the given seconds, then
// writes the marker file. A stop that ends the whole tree leaves no marker behind.
//   nimbra_wine_sleeper SECONDS MARKER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::fputs("sleeping\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[1])));
  std::FILE* f = std::fopen(argv[2], "w");
  if (!f) return 1;
  std::fputs("late\n", f);
  std::fclose(f);
  return 0;
}
