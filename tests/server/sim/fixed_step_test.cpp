#include "server/sim/fixed_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/log.h"

namespace orrvik_server::sim {
namespace {

using namespace std::chrono_literals;
namespace log = orrvik_core::log;

// Time that moves only when the loop sleeps or a tick runs; a script decides when to
// stop, pause or run long.
class ScriptedClock final : public LoopClock {
 public:
  Clock::time_point now() override { return at; }
  void sleep(Clock::duration span) override {
    sleeps.push_back(span);
    at += span;
    if (on_sleep) on_sleep();
  }

  Clock::time_point at = Clock::time_point{} + 1h;
  std::vector<Clock::duration> sleeps;
  std::function<void()> on_sleep;
};

TEST(FixedStep, SevenTicksDueRunFiveDropTwo) {
  log::Capture capture;
  Control control;
  ScriptedClock clock;
  std::vector<std::uint64_t> ran;
  bool jumped = false;
  clock.on_sleep = [&] {
    if (!jumped) {  // the first wake-up finds 7 ticks due
      jumped = true;
      clock.at += 350ms - clock.sleeps.back();
    }
  };
  const auto tick = [&](std::uint64_t n) {
    ran.push_back(n);
    if (ran.size() == 5) control->stop = true;
  };
  EXPECT_EQ(run_fixed_step(control, tick, clock), 5u);
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(control->ticks.load(), 5u);
  EXPECT_EQ(control->dropped_ticks.load(), 2u);
  EXPECT_EQ(capture.count("simulation fell behind; dropped ticks rather than chasing them "
                          "dropped=2 total_dropped=2 tick=5"),
            1u);
  EXPECT_TRUE(capture.contains("simulation stopped ticks=5 dropped=2"));
}

// Ticks that run long (a mod that misbehaves in each) leave a batch due: a stop asked
// during it ends the loop after the tick running, not after the batch.
TEST(FixedStep, AStopDuringABatchEndsItAfterTheTickRunning) {
  Control control;
  ScriptedClock clock;
  std::vector<std::uint64_t> ran;
  clock.on_sleep = [&] {};
  const auto tick = [&](std::uint64_t n) {
    ran.push_back(n);
    clock.at += 5s;  // each tick makes five more due
    if (ran.size() == 3) control->stop = true;
  };
  EXPECT_EQ(run_fixed_step(control, tick, clock), 3u);
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(control->ticks.load(), 3u);
}

TEST(FixedStep, SlowTicksAndTheirDurations) {
  Control control;
  ScriptedClock clock;
  std::vector<Clock::duration> lengths = {50ms, 50ms + 1ns, 72min};  // only the 2nd and 3rd are slow
  std::size_t next = 0;
  clock.on_sleep = [&] {};
  const auto tick = [&](std::uint64_t) {
    clock.at += lengths[next++];
    if (next == lengths.size()) control->stop = true;
  };
  // The first pass finds nothing due and sleeps 50 ms; each tick then makes the next due.
  run_fixed_step(control, tick, clock);
  EXPECT_EQ(control->slow_ticks.load(), 2u);
  EXPECT_EQ(control->worst_tick_micros.load(), 72ull * 60 * 1'000'000);
  auto micros = control->tick_micros.lock();
  ASSERT_TRUE(micros.has_value());
  EXPECT_EQ(**micros, (std::vector<std::uint32_t>{50'000, 50'000, UINT32_MAX}));
}

TEST(FixedStep, APauseRunsNoBacklog) {
  Control control;
  ScriptedClock clock;
  control->paused = true;
  int idle = 0;
  std::vector<std::uint64_t> ran;
  clock.on_sleep = [&] {
    if (control->paused && ++idle == 1200) control->paused = false;  // a minute paused
  };
  run_fixed_step(control,
                 [&](std::uint64_t n) {
                   ran.push_back(n);
                   control->stop = true;
                 },
                 clock);
  EXPECT_EQ(idle, 1200);
  EXPECT_EQ(ran.size(), 1u);  // only the last idle sleep counted
  EXPECT_EQ(control->dropped_ticks.load(), 0u);
}

TEST(Control, DurationListStopsAtItsCapAndTheSlowestReportOnlyRises) {
  Control control;
  for (std::size_t i = 0; i < kMaxTickMicros + 3; ++i) control.note_tick_micros(i);
  EXPECT_EQ((*control->tick_micros.lock())->size(), kMaxTickMicros);

  control.note_tick_phases(60'000, "sixty");
  control.note_tick_phases(55'000, "fifty-five");
  EXPECT_EQ(control->slowest_report_micros.load(), 60'000u);
  EXPECT_EQ(**control->slowest_report.lock(), "sixty");
}

}  // namespace
}  // namespace orrvik_server::sim
