/*
 * Reads the wall clock and renders epoch seconds as local text through strftime.
 */
#include "common/time.h"

#include <chrono>
#include <ctime>

namespace nimbra {

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double epoch_seconds, const char* fmt) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit in the 128 bytes, so an overlong format gives
  // an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace nimbra
