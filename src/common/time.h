#pragma once
#include <string>

namespace nimbra {

// The current time as seconds since the Unix epoch, with fraction.
double now();

// Local time formatted with strftime; `fmt` as for strftime. Any thread.
std::string local_time_text(double epoch_seconds, const char* fmt);

}  // namespace nimbra
