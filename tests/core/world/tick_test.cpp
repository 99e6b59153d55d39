/*
 * Tests the fixed-step clock and the random choice of cells for a tick. The accumulator adds
 * elapsed time to a backlog, answers how many 50 ms steps to run, and runs at most five per call;
 * steps beyond that are dropped and counted. The cell choice depends only on seed, chunk and tick,
 * so equal inputs must give equal cells.
 */
#include "core/world/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace orrvik_core::tick {
namespace {

Duration ms(std::uint64_t n) {
  return Duration::from_millis(n);
}

// One advance from a fresh accumulator, with what it answers and keeps.
struct AdvanceCase {
  Duration elapsed;
  std::uint32_t run;
  std::uint32_t dropped;
  // Zero whenever a step is run, even if a fraction is left: 120 ms runs two steps, keeps 20 ms
  // and asks for no wait.
  Duration wait;
  // Once steps are dropped the fraction goes too, so this is zero after a stall.
  Duration backlog_after;
  const char* what;
};

TEST(Accumulator, FirstAdvanceFromZero) {
  const AdvanceCase cases[] = {
      {ms(0), 0, 0, ms(50), ms(0), "nothing elapsed: a whole step to wait"},
      {ms(49), 0, 0, ms(1), ms(49), "under a step: wait for the rest"},
      {ms(50), 1, 0, ms(0), ms(0), "exactly one step"},
      {ms(120), 2, 0, ms(0), ms(20), "the fraction carries over"},
      {ms(250), 5, 0, ms(0), ms(0), "five steps exactly"},
      {ms(299), 5, 0, ms(0), ms(49), "five steps and a fraction keep the fraction"},
      {ms(300), 5, 1, ms(0), ms(0), "six due: one dropped, backlog restarts at zero"},
      {ms(10'000), 5, 195, ms(0), ms(0), "a long stall"},
      {Duration::max(), 5, UINT32_MAX - 5, ms(0), ms(0), "saturated: due caps at 2^32 - 1"},
  };
  for (const AdvanceCase& c : cases) {
    Accumulator acc;
    const Advance a = acc.advance(c.elapsed);
    EXPECT_EQ(a.run, c.run) << c.what;
    EXPECT_EQ(a.dropped, c.dropped) << c.what;
    EXPECT_EQ(a.wait, c.wait) << c.what;
    EXPECT_EQ(acc.backlog, c.backlog_after) << c.what;
    // The accumulator is new for each case, so its running totals must equal this one answer.
    EXPECT_EQ(acc.run, c.run) << c.what;
    EXPECT_EQ(acc.dropped, c.dropped) << c.what;
  }
}

TEST(Accumulator, TotalsGrowAndFractionsAddUp) {
  Accumulator acc;
  EXPECT_EQ(acc.advance(ms(30)).run, 0u);
  EXPECT_EQ(acc.advance(ms(30)).run, 1u);  // 60 ms pending: one step, 10 ms left
  EXPECT_EQ(acc.backlog, ms(10));
  const Advance stall = acc.advance(ms(10'000));
  EXPECT_EQ(stall.run, 5u);
  EXPECT_EQ(stall.dropped, 195u);  // 10,010 ms is 200 steps and 10 ms, which also go
  // The totals span all three calls: 0 + 1 + 5 steps.
  EXPECT_EQ(acc.run, 6u);
  EXPECT_EQ(acc.dropped, 195u);
  EXPECT_EQ(acc.backlog, ms(0));
}

TEST(Accumulator, SaturatesTheBacklogInsteadOfWrapping) {
  Accumulator acc;
  // One more millisecond carries into the seconds, which are already at their maximum. Wrapping
  // would leave under a millisecond of backlog and run nothing.
  acc.backlog = Duration{UINT64_MAX, 999'999'000};
  const Advance a = acc.advance(ms(1));  // would pass the largest duration
  EXPECT_EQ(a.run, 5u);
  EXPECT_EQ(a.dropped, UINT32_MAX - 5);
  EXPECT_EQ(acc.backlog, ms(0));
}

TEST(TickDuration, ConvertsFromAndToChrono) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(Duration::from_chrono(nanoseconds(1'500'000'001)), (Duration{1, 500'000'001}));
  // A duration cannot be negative, so a negative span becomes zero.
  EXPECT_EQ(Duration::from_chrono(nanoseconds(-5)), Duration{});
  EXPECT_EQ(ms(49).to_chrono(), std::chrono::milliseconds(49));
  // The largest duration does not fit chrono's signed nanosecond count and stops at its maximum.
  EXPECT_EQ(Duration::max().to_chrono(), nanoseconds::max());
}

TEST(RandomCells, FixedBySeedChunkAndTick) {
  const ChunkPos chunk{-1, 0, 2};
  const auto cells = random::cells(12345, chunk, 7);
  EXPECT_EQ(cells, (std::array<BlockPos, 3>{BlockPos{-10, 2, 41}, BlockPos{-2, 14, 44},
                                            BlockPos{-7, 13, 37}}));
  EXPECT_EQ(random::cells(12345, chunk, 7), cells);
  EXPECT_NE(random::cells(12345, chunk, 8), cells);
  EXPECT_NE(random::cells(12345, ChunkPos{-1, 0, 3}, 7), cells);
  EXPECT_EQ(random::cells(0xdeadbeef, ChunkPos{100, -5, 3}, 1000),
            (std::array<BlockPos, 3>{BlockPos{1609, -75, 57}, BlockPos{1610, -71, 57},
                                     BlockPos{1602, -71, 61}}));
}

TEST(RandomCells, SeedAndTickAddWithWrapAround) {
  // Seed and tick enter as an unsigned sum: UINT64_MAX + 1 wraps to 0, the same as 0 + 0.
  EXPECT_EQ(random::cells(UINT64_MAX, ChunkPos{}, 1), random::cells(0, ChunkPos{}, 0));
}

TEST(RandomCells, StayInsideTheirChunk) {
  // The negative x matters: its blocks run from -16 to -1, and mapping them back must round down,
  // since truncation would put -10 in chunk 0.
  const ChunkPos chunk{-1, 0, 2};
  for (std::uint64_t tick = 0; tick < 200; ++tick) {
    for (const BlockPos& b : random::cells(99, chunk, tick)) {
      EXPECT_EQ(b.chunk(), chunk) << "tick " << tick;
    }
  }
}

}  // namespace
}  // namespace orrvik_core::tick
