// The simulation's fixed-step loop: 20 ticks a second, at most 5 back to back per
// wake-up (a longer backlog is dropped with a warning), idle while paused, ended by the
// control block's stop flag.
#pragma once

#include <cstdint>
#include <functional>

#include "server/tick/control.h"
#include "server/tick/phases.h"

namespace orrvik_server::sim {

/// The loop's view of time, replaceable in tests.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Clock::time_point now() = 0;
  /// Sleeps for `span` (resuming after a signal with the time left).
  virtual void sleep(Clock::duration span) = 0;
};

/// The steady clock and a real sleep.
LoopClock& system_loop_clock();

/// Runs ticks numbered from 0 with `run_tick` until `control`'s stop flag is seen at the
/// start of a pass or between two ticks of a batch; logs "simulation stopped" and answers
/// the number of ticks run. The counters of `control` follow every batch.
std::uint64_t run_fixed_step(const Control& control,
                             const std::function<void(std::uint64_t tick)>& run_tick,
                             LoopClock& clock = system_loop_clock());

}  // namespace orrvik_server::sim
