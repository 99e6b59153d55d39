// The calling thread's processor time as a clock: what a time bound on a single thread's
// work should measure, since a loaded machine stretches wall time but not this.
#pragma once

#include <time.h>

#include <chrono>

namespace orrvik_core::testing {

struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadClock>;
  static constexpr bool is_steady = true;

  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

}  // namespace orrvik_core::testing
