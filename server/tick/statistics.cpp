// End-of-tick statistics: the minute line and the over-budget warning.
#include "server/tick/statistics.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "server/world/world.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kHandleTarget{"orrvik_server::handle"};

// Adds seconds and nanoseconds as a fraction before scaling: 0 s and 50,000,000 ns give 0.05, then
// 50.0 ms.
double as_millis(Duration d) {
  return (static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}

// The product is formed in 128 bits because a large `secs` times 1,000,000,000 does not fit in 64.
// The division drops the remainder, so 1,999 ns become 1 µs, and a result too large for the return
// type is clamped to its maximum.
std::uint64_t micros_saturating(Duration d) {
  const unsigned __int128 micros =
      (static_cast<unsigned __int128>(d.secs) * 1'000'000'000 + d.nanos) / 1000;
  return micros > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(micros);
}

// `dark` and `waiting` are not tested, so a tick in which requests merely sat parked leaves the
// serving part out of the warning.
bool serving_happened(const ServeStats& s) {
  return s.chunks != 0 || s.summaries != 0 || s.deferred != 0 || s.to_workers != 0 ||
         s.back != 0;
}

// The arguments follow the placeholders and not the order of the struct's fields: `dark` comes
// after the durations. Most share a type, so a swapped pair would compile and print wrong figures.
std::string serving_text(const ServeStats& s) {
  return fmt::format(
      "{} chunks, {} summaries, {} deferred; gen {:.1f}ms, light {:.1f}ms (relight {:.1f}ms, "
      "broadcast {:.1f}ms, locks {:.1f}ms, fluid load {:.1f}ms; {} dark for free); {} to "
      "workers, {} back, {} waiting",
      s.chunks, s.summaries, s.deferred, as_millis(s.gen), as_millis(s.light),
      as_millis(s.relight), as_millis(s.broadcast), as_millis(s.locks), as_millis(s.fluid_load),
      s.dark, s.to_workers, s.back, s.waiting);
}

}  // namespace

WorldFigures world_figures(const world::World& world) {
  WorldFigures figures;
  // A domain whose space is not found adds nothing. Two spaces with 3 and 5 dirty chunks give 8.
  for (const std::string& domain : world.resident_domains())
    if (const world::Space* space = world.find_space(domain))
      figures.dirty_chunks += space->dirty.size();
  figures.summary_rows = world.db().summary_rows();
  return figures;
}

void TickStatistics::finish_tick(std::uint64_t tick, Phases& phases, const Control& control,
                                 world::World& world, const ServeStats& serving,
                                 Clock::time_point now) {
  // Measured up to `now`, which by default is read at the call, so the bookkeeping below does not
  // count against the tick.
  const Duration elapsed = Duration::from_chrono(now - phases.started);
  // Charged before `note_phases`, so that the ledger receives phases that already include their
  // database time.
  phases.attribute_sql(world.sql_calls.take());
  control.note_phases(phases);

  const WorldFigures figures = world_figures(world);
  // Relaxed order is enough for two separate figures, but a reader may see one of them from this
  // tick and the other from the tick before.
  control->summary_rows.store(figures.summary_rows, std::memory_order_relaxed);
  control->dirty_chunks.store(figures.dirty_chunks, std::memory_order_relaxed);

  // Zero is a multiple of 1200 too, so without the first test a line would be due before any
  // minute had passed. The first is due at tick 1200, the next at 2400.
  if (tick != 0 && tick % kMinuteTicks == 0) {
    PhaseLedger now_ledger = control.phase_ledger();
    if (log::enabled(log::Level::Info))
      log::info(kHandleTarget, "tick means, last minute: " + now_ledger.since(last_minute_).line());
    // Replaced even when the Info level is off, so that a line logged after the level is raised
    // covers one minute and not all the time since the last line.
    last_minute_ = std::move(now_ledger);
  }

  // A tick of exactly 50 ms is still within its budget. What follows is the cost of slow ticks
  // alone.
  if (elapsed <= kTickBudget) return;
  // Filled in before `phases.report` below builds its text, and asked of the database only when
  // the tick recorded slow calls.
  if (!phases.slow_sql.empty()) phases.wal_bytes = world.db().wal_bytes();
  const WorldFigures fresh = world_figures(world);
  const std::string world_text = fmt::format("world {} chunks dirty, {} summary rows",
                                             fresh.dirty_chunks, fresh.summary_rows);
  const std::string report = phases.report(now);
  const std::string text =
      serving_happened(serving)
          ? fmt::format("{} — serving {} — {}", report, serving_text(serving), world_text)
          : fmt::format("{} — {}", report, world_text);
  log::warn(kHandleTarget, "a tick ran over its budget — " + text);
  control.note_tick_phases(micros_saturating(elapsed), text);
}

}  // namespace orrvik_server::sim
