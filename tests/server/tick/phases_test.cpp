/*
 * Checks how the time of one server tick is split into named phases, reported as text, and summed
 * over many ticks. Each test builds a Phases from made-up laps measured from a single t0, adds
 * parts, counts and database calls, then compares the fields or the exact report text. The ledger
 * tests feed such ticks to PhaseLedger and check its per-tick means and the difference between two
 * ledgers. Laps must be in place before attribute_sql, which picks a phase by comparing each
 * call's start with the running sums of the laps.
 */
#include "server/tick/phases.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orrvik_server::sim {
namespace {

using namespace std::chrono_literals;

// Splits into whole seconds and leftover nanoseconds: 1'200'000 gives {1, 200'000'000}. The
// remainder stays below 1'000'000, so multiplied by 1000 it fits 32 bits.
constexpr Duration us(std::uint64_t micros) {
  return {micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000 * 1000)};
}

// A tick whose laps took the given microseconds, back to back from t0.
Phases tick_of(Clock::time_point t0, std::initializer_list<std::pair<std::string_view, int>> laps) {
  Phases phases = Phases::start(t0);
  Clock::time_point at = t0;
  for (const auto& [name, micros] : laps) {
    // lap takes the moment a phase ended, not its length, so the lengths are accumulated into a
    // running time.
    at += std::chrono::microseconds(micros);
    phases.lap(name, at);
  }
  return phases;
}

TEST(Phases, ReportListsLapsOfHalfAMillisecondSlowestFirstWithTheirSections) {
  const Clock::time_point t0 = Clock::now();
  Phases phases = tick_of(t0, {{"edits", 100}, {"light", 20'000}, {"fluid", 31'000}});
  phases.add_part("light", "relight", us(3'000), true);
  phases.add_part("light", "entities", us(49), true);    // under 50 µs: left out
  phases.add_part("light", "broadcast", us(70), false);  // not listed in the report
  phases.add_part("light", "relight", us(1'000), false);  // adds; keeps the first flag
  phases.add_count("light", "arrived", 2);
  phases.add_count("light", "arrived", 3);
  phases.add_count("fluid", "active", 12);

  // One slow call in "light" (started 1 ms after the tick began), one quick in "fluid".
  const std::vector<sqlclock::Call> calls = {
      {"load fluid", t0 + 1ms, 6ms},
      {"save fluid", t0 + 40ms, 100us},
  };
  // The laps end at 0.1, 20.1 and 51.1 ms, so the call at 1 ms falls in "light" and the one at 40
  // ms in "fluid".
  phases.attribute_sql(calls);
  phases.wal_bytes = 3 * 1048576 + 524288;

  // The total comes from the time passed in, 52 ms, not from the laps, which sum to 51.1 ms.
  // "edits" at 0.1 ms is under the threshold, and relight is 3 + 1 ms.
  EXPECT_EQ(phases.report(t0 + 52ms),
            "52.0ms total: fluid 31.0ms (12 active; sqlite 0.1ms in 1 call), light 20.0ms "
            "(relight 4.0ms; 5 arrived; sqlite 6.0ms in 1 call: load fluid 6.0ms, WAL 3.5 MiB)");
}

TEST(Phases, ReportWithNothingOverHalfAMillisecondAndThePluralOfCalls) {
  const Clock::time_point t0 = Clock::now();
  Phases phases = tick_of(t0, {{"edits", 499}, {"serving", 700}});
  phases.add_part("serving", "gen", us(600), false);
  // Both calls start inside "serving", which runs from 499 to 1199 µs; their 60 µs together print
  // as 0.1ms.
  const std::vector<sqlclock::Call> calls = {{"a", t0 + 600us, 30us}, {"b", t0 + 900us, 30us}};
  phases.attribute_sql(calls);
  EXPECT_EQ(phases.report(t0 + 2ms), "2.0ms total: serving 0.7ms (sqlite 0.1ms in 2 calls)");

  Phases quiet = tick_of(t0, {{"edits", 499}});
  EXPECT_EQ(quiet.report(t0 + 1ms), "1.0ms total: nothing over 0.5ms");
}

TEST(Phases, DatabaseCallsGoToThePhaseDuringWhichTheyStarted) {
  const Clock::time_point t0 = Clock::now();
  Phases phases = tick_of(t0, {{"identity", 0}, {"edits", 1'000}, {"light", 2'000}});
  const std::vector<sqlclock::Call> calls = {
      {"early", t0 - 5ms, 1us},    // before the tick: the first lap with a non-zero sum
      {"inside", t0 + 2ms, 1us},   // offset 2 ms: running sums 0, 1, 3 ms
      {"late", t0 + 10ms, 1us},    // after the last lap ended: the last lap
      {"slow", t0 + 500us, 5ms},   // exactly 5 ms is slow
  };
  phases.attribute_sql(calls);
  // "identity" took no time and gets no entry. "early" and "slow" go to "edits", "inside" and
  // "late" to "light".
  ASSERT_EQ(phases.sql.size(), 2u);
  EXPECT_EQ(phases.sql[0].phase, "edits");
  EXPECT_EQ(phases.sql[0].calls, 2u);
  EXPECT_EQ(phases.sql[1].phase, "light");
  EXPECT_EQ(phases.sql[1].calls, 2u);
  ASSERT_EQ(phases.slow_sql.size(), 1u);
  EXPECT_EQ(phases.slow_sql[0].label, "slow");

  // With no laps to choose from, all the calls gather under one placeholder phase.
  Phases unmarked = Phases::start(t0);
  unmarked.attribute_sql(calls);
  ASSERT_EQ(unmarked.sql.size(), 1u);
  EXPECT_EQ(unmarked.sql[0].phase, "unmarked");
}

TEST(Phases, ResetEmptiesTheListsAndForgetsTheWalSize) {
  const Clock::time_point t0 = Clock::now();
  Phases phases = tick_of(t0, {{"edits", 10}});
  phases.add_count("fluid", "active", 1);
  phases.wal_bytes = 5;
  phases.reset(t0 + 1s);
  EXPECT_TRUE(phases.laps.empty());
  EXPECT_TRUE(phases.counts.empty());
  EXPECT_FALSE(phases.wal_bytes.has_value());
  EXPECT_EQ(phases.started, t0 + 1s);
  phases.lap("edits", t0);  // a clock that went backwards gives zero
  EXPECT_EQ(phases.laps[0].took, Duration{});
}

TEST(PhaseLedger, MinuteLineShowsPhasesOfFiveMicrosecondsSlowestFirst) {
  const Clock::time_point t0 = Clock::now();
  PhaseLedger ledger;
  for (int i = 0; i < 2; ++i) {
    Phases phases = tick_of(t0, {{"edits", 9}, {"fluid", 1'200}, {"light", 900}, {"mods", 1}});
    phases.add_part("fluid", "solver", us(700), true);
    phases.add_part("fluid", "relight", us(300), true);
    phases.add_part("fluid", "edits", us(4), true);  // 4 µs mean: left out
    phases.add_count("fluid", "active", 12 + i);     // mean of 12 and 13 is 12
    phases.add_count("fluid", "chunks", 3);
    phases.add_count("light", "arrived", 5);
    const std::vector<sqlclock::Call> calls = {{"load entities", t0 + 1'300us, 120us}};
    phases.attribute_sql(calls);
    ledger.add(phases);
  }
  EXPECT_EQ(ledger.ticks, 2u);
  // The laps sum to 2110 µs, so "mods" at 1 µs still counts in the 2.11ms though it is not listed.
  EXPECT_EQ(ledger.line(),
            "2.11ms a tick over 2 ticks: fluid 1.20ms (relight 0.30ms, solver 0.70ms; 12 active, "
            "3 chunks), light 0.90ms (5 arrived; sqlite 0.12ms), edits 0.01ms");
  // An empty ledger must print zero rather than divide by its zero ticks.
  EXPECT_EQ(PhaseLedger{}.line(), "0.00ms a tick over 0 ticks: nothing");
}

TEST(PhaseLedger, SinceKeepsOnlyWhatGained) {
  const Clock::time_point t0 = Clock::now();
  PhaseLedger earlier;
  Phases first = tick_of(t0, {{"edits", 100}, {"fluid", 50}});
  first.add_count("fluid", "active", 4);
  earlier.add(first);

  // A ledger holds running totals, so a copy taken earlier serves as the baseline to subtract.
  PhaseLedger later = earlier;
  Phases second = tick_of(t0, {{"edits", 300}});
  later.add(second);

  const PhaseLedger gained = later.since(earlier);
  EXPECT_EQ(gained.ticks, 1u);
  // "edits" went from 100 to 400 µs and stays with 300; "fluid" gained nothing, so its entry is
  // dropped.
  ASSERT_EQ(gained.times.size(), 1u);
  EXPECT_EQ(gained.times.begin()->second.total, us(300));
  EXPECT_EQ(gained.times.begin()->second.additions, 1u);
  EXPECT_TRUE(gained.counts.empty());
  EXPECT_EQ(earlier.since(later).ticks, 0u);  // saturates
  // An empty part name stands for the phase itself; an unknown phase gives zero instead of
  // failing.
  EXPECT_EQ(gained.part_mean("edits", ""), us(300));
  EXPECT_EQ(gained.part_mean("missing", ""), Duration{});
}

TEST(PhaseLedger, MeansOfFourAndFiveMicrosecondsAndOverflow) {
  PhaseLedger ledger;
  // Set directly to fix the divisor: 49 / 10 is 4.9 µs, just under the 5 µs limit.
  ledger.ticks = 10;
  ledger.add_time("a", "", us(49));  // mean 4.9 µs: left out
  ledger.add_time("b", "", us(60));  // mean 6 µs: shown
  EXPECT_EQ(ledger.line(), "0.01ms a tick over 10 ticks: b 0.01ms");

  EXPECT_THROW(add_durations(Duration::max(), {0, 1}), std::overflow_error);
  // Storing the largest duration under its own name succeeds; the overflow comes when tick_mean
  // adds it to the other phases.
  ledger.add_time("c", "", Duration::max());
  EXPECT_THROW((void)ledger.tick_mean(), std::overflow_error);
}

}  // namespace
}  // namespace orrvik_server::sim
