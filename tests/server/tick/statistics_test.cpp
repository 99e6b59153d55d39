/*
 * Feeds hand-made phase times to the tick statistics and checks the warning for a slow tick and
 * the line of means written each minute. Each time is an offset from one start point and nothing
 * sleeps, so the figures in the text are exact.
 */
#include "server/tick/statistics.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::sim {
namespace {

using namespace std::chrono_literals;
namespace log = orrvik_core::log;

class TickStatisticsTest : public world::testing::WorldTest {};

TEST_F(TickStatisticsTest, OverBudgetTickWarnsWithServingAndWorldFiguresAndIsKept) {
  world::World world = open_resident();
  ASSERT_TRUE(world.chunk("overworld", {0, 0, 0}, source_).has_value());  // generated: dirty
  ASSERT_TRUE(world.chunk("overworld", {1, 0, 0}, source_).has_value());
  (void)world.sql_calls.take();

  log::Capture capture;
  Control control;
  TickStatistics statistics;
  const Clock::time_point t0 = Clock::now();
  Phases phases = Phases::start(t0);
  // A lap is given its end time: edits run from 0 to 1 ms, serving from 1 to 61 ms, which is 60
  // ms.
  phases.lap("edits", t0 + 1ms);
  phases.lap("serving", t0 + 61ms);
  // Lies between 1 and 61 ms, so its 1 ms is listed under serving.
  world.sql_calls.record("load chunk", t0 + 2ms, t0 + 3ms);

  ServeStats serving;
  serving.chunks = 2;
  serving.gen = {0, 1'500'000};
  statistics.finish_tick(7, phases, control, world, serving, t0 + 61ms);

  // The phases come longest first, not in the order they ran. The two dirty chunks are those
  // generated above.
  const std::string text =
      "61.0ms total: serving 60.0ms (sqlite 1.0ms in 1 call), edits 1.0ms — serving 2 chunks, "
      "0 summaries, 0 deferred; gen 1.5ms, light 0.0ms (relight 0.0ms, broadcast 0.0ms, locks "
      "0.0ms, fluid load 0.0ms; 0 dark for free); 0 to workers, 0 back, 0 waiting — world 2 "
      "chunks dirty, 0 summary rows";
  EXPECT_TRUE(capture.contains("a tick ran over its budget — " + text));
  EXPECT_EQ(control->slowest_report_micros.load(), 61'000u);
  EXPECT_EQ(**control->slowest_report.lock(), text);
  EXPECT_EQ(control->dirty_chunks.load(), 2u);
  EXPECT_EQ(control.phase_ledger().ticks, 1u);
}

TEST_F(TickStatisticsTest, MinuteLineOnlyOnNonZeroMultiplesOf1200) {
  world::World world = open_resident();
  log::Capture capture;
  Control control;
  TickStatistics statistics;
  const Clock::time_point t0 = Clock::now();
  Phases phases = Phases::start(t0);
  // Includes 2400, so that the second line is written. Tick 0 is a multiple of 1200 as well, but
  // must write none.
  for (std::uint64_t tick = 0; tick <= 2400; ++tick) {
    // Starts the laps afresh, so each tick counts 1 ms and none adds to the one before.
    phases.reset(t0);
    phases.lap("edits", t0 + 1ms);
    statistics.finish_tick(tick, phases, control, world, {}, t0 + 1ms);
  }
  const auto lines = capture.lines();
  std::vector<std::string> minutes;
  for (const auto& line : lines)
    if (line.find("tick means, last minute: ") != std::string::npos) minutes.push_back(line);
  ASSERT_EQ(minutes.size(), 2u);
  // The first covers every tick since start (ticks 0 to 1200), the second the next 1200.
  EXPECT_NE(minutes[0].find("1.00ms a tick over 1201 ticks: edits 1.00ms"), std::string::npos);
  EXPECT_NE(minutes[1].find("1.00ms a tick over 1200 ticks: edits 1.00ms"), std::string::npos);
  EXPECT_FALSE(capture.contains("over its budget"));
}

}  // namespace
}  // namespace orrvik_server::sim
