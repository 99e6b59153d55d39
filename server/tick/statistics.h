// The end of every tick's bookkeeping: database time charged to the phases, the tick
// folded into the control block's ledger, the world figures published, the minute line
// every 1200 ticks and the warning for a tick over its 50 ms budget.
#pragma once

#include <cstdint>

#include "server/tick/control.h"
#include "server/tick/phases.h"

namespace orrvik_server::world {
class World;
}

namespace orrvik_server::sim {

/// What one call of chunk serving did: seven counters, then six durations.
struct ServeStats {
  std::uint64_t chunks = 0;      // chunk requests answered
  std::uint64_t summaries = 0;   // summary requests answered
  std::uint64_t deferred = 0;    // requests pushed back when the call stopped early
  std::uint64_t dark = 0;        // chunks settled dark without propagating light
  std::uint64_t to_workers = 0;  // requests parked for the pool
  std::uint64_t back = 0;        // results taken back from the pool
  std::uint64_t waiting = 0;     // parked requests plus results not yet adopted
  Duration gen;
  Duration light;
  Duration relight;
  Duration broadcast;
  Duration locks;
  Duration fluid_load;
};

/// A tick longer than this is over budget.
inline constexpr Duration kTickBudget{0, 50'000'000};
/// Ticks between two minute lines.
inline constexpr std::uint64_t kMinuteTicks = 1200;

/// The world figures the end of a tick publishes and reports.
struct WorldFigures {
  std::uint64_t dirty_chunks = 0;  // summed over the resident domains
  std::uint64_t summary_rows = 0;  // the database handle's stored summary count
};
WorldFigures world_figures(const world::World& world);

/// The statistics state the simulation thread keeps across ticks.
class TickStatistics {
 public:
  /// Ends tick `tick` after its last lap: charges the world's recorded database calls
  /// (taking them), folds the tick into `control`, publishes the world figures, logs the
  /// minute line on every non-zero multiple of 1200 and, over budget, the warning
  /// "a tick ran over its budget — ..." whose text `control` keeps if it is the slowest.
  void finish_tick(std::uint64_t tick, Phases& phases, const Control& control,
                   world::World& world, const ServeStats& serving,
                   Clock::time_point now = Clock::now());

 private:
  PhaseLedger last_minute_;  // the ledger as it was at the last minute line
};

}  // namespace orrvik_server::sim
