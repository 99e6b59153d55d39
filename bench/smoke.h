// The test suite's smoke run of the benchmark programs: ctest runs every program once with
// ORRVIK_BENCH_SMOKE set and a tiny --benchmark_min_time, so a benchmark that no longer
// builds or crashes fails the suite. Sizes, times and iteration counts a benchmark fixes in
// code (which the command line cannot shorten) take their small form in that run.
#pragma once

#include <cstdlib>

namespace orrvik_bench {

/// True in the smoke run.
inline bool smoke() {
  static const bool on = std::getenv("ORRVIK_BENCH_SMOKE") != nullptr;
  return on;
}

/// `full` in a measuring run, `small` in the smoke run.
template <class T>
T smoke_sized(T full, T small) {
  return smoke() ? small : full;
}

}  // namespace orrvik_bench
