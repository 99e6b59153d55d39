// Where a tick's time goes: the laps of its phases, finer parts and counters, and the
// database calls it made (`Phases`), folded over many ticks into a ledger
// (`PhaseLedger`) for the per-minute means; and the two texts built from them, the
// over-budget report of one slow tick and the minute line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/world/tick.h"
#include "server/endpoint/sqlclock.h"

namespace orrvik_server::sim {

using Duration = orrvik_core::tick::Duration;
using Clock = std::chrono::steady_clock;

/// `a + b`. Throws std::overflow_error "overflow when adding durations" past the
/// largest duration (unreachable in practice: 584 billion years).
Duration add_durations(Duration a, Duration b);

/// One phase's time in a tick.
struct Lap {
  std::string_view name;  // a static text: the phase name
  Duration took;
};

/// A timed step inside a phase.
struct PartRecord {
  Duration took;
  std::string_view phase;  // static texts
  std::string_view part;
  bool in_report = false;  // listed under its lap in the over-budget report
};

/// A counter a phase reported.
struct Count {
  std::string_view phase;  // static texts
  std::string_view name;
  std::uint64_t value = 0;
};

/// Database time of one phase in a tick.
struct SqlTotal {
  Duration took;
  std::string_view phase;
  std::uint32_t calls = 0;
};

/// One database call of 5 ms or more.
struct SlowSql {
  std::string_view phase;
  std::string_view label;
  Duration took;
};

/// The timings of one tick. One value lives as long as the simulation thread; its lists
/// keep their storage across ticks.
struct Phases {
  std::optional<std::uint64_t> wal_bytes;  // only for an over-budget tick with slow calls
  std::vector<Lap> laps;                   // in the order the phases ran
  std::vector<PartRecord> parts;
  std::vector<Count> counts;
  std::vector<SqlTotal> sql;
  std::vector<SlowSql> slow_sql;
  Clock::time_point started;  // when the tick began
  Clock::time_point marked;   // when the last lap ended

  /// Both instants now, the lists empty with room reserved once.
  static Phases start(Clock::time_point now = Clock::now());
  /// Start of a tick: both instants now, the lists emptied (storage kept), no WAL size.
  void reset(Clock::time_point now = Clock::now());
  /// Ends the lap `name` at `now`: appends (name, now - marked) and moves `marked`.
  void lap(std::string_view name, Clock::time_point now = Clock::now());
  /// Adds `took` to the part (phase, part), or appends it with `in_report`; a part seen
  /// before keeps the flag it was first recorded with.
  void add_part(std::string_view phase, std::string_view part, Duration took, bool in_report);
  /// Adds `n` to the count (phase, name), or appends it.
  void add_count(std::string_view phase, std::string_view name, std::uint64_t n);
  /// Charges each call to the phase during which it started (the last lap for a call
  /// after the last lap, "unmarked" when no lap ran) and lists the calls of 5 ms or more.
  void attribute_sql(std::span<const sqlclock::Call> calls);
  /// The over-budget report: the laps of 0.5 ms or more, slowest first, with their
  /// listed parts, counts and database time, after the time since `started`.
  std::string report(Clock::time_point now = Clock::now()) const;
};

/// The accumulated timings of many ticks.
struct PhaseLedger {
  struct Time {
    Duration total;
    std::uint64_t additions = 0;
  };
  struct Sum {
    std::uint64_t sum = 0;
    std::uint64_t additions = 0;
  };
  /// (phase, part): laps have the empty part, a phase's database time the part "sqlite".
  using Key = std::pair<std::string_view, std::string_view>;

  std::uint64_t ticks = 0;
  std::map<Key, Time> times;  // ordered by the bytes of the phase, then of the part
  std::map<Key, Sum> counts;

  /// Folds one tick in: its laps, every part whatever its flag, one addition per
  /// phase's database total, its counts.
  void add(const Phases& tick);
  void add_time(std::string_view phase, std::string_view part, Duration took);
  /// The entry's total over `ticks`; zero when missing or when no tick was added.
  Duration part_mean(std::string_view phase, std::string_view part) const;
  /// The laps' totals over `ticks`; zero when no tick was added.
  Duration tick_mean() const;
  /// What this ledger gained since `earlier`: entries that gained nothing are left out,
  /// differences saturate at zero.
  PhaseLedger since(const PhaseLedger& earlier) const;
  /// The minute line: the mean tick, then the phases of 5 µs or more, slowest first.
  std::string line() const;
};

}  // namespace orrvik_server::sim
