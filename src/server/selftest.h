#pragma once
// The self-test's seven checks, also run outside the route by the benchmark that shows where its time goes.
#include <vector>

#include "common/json.h"

namespace nimbra::server {

// Runs every check in order; each result is {name, status, evidence, ms}. When `micros` is given it
// receives each check's time in microseconds, finer than the whole milliseconds of `ms`.
Json run_selftest_checks(std::vector<double>* micros = nullptr);

}  // namespace nimbra::server
