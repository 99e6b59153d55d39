/*
 * Checks a log of timed calls with a fixed number of places: records past the limit merge into
 * one, taking the list empties it, and while the log is borrowed, timed work still runs but leaves
 * no record.
 */
#include "server/endpoint/sqlclock.h"

#include <gtest/gtest.h>

namespace orrvik_server::sqlclock {
namespace {

using namespace std::chrono_literals;

TEST(SqlClock, CallsBeyondTheListFoldIntoOneUnlistedRecord) {
  Log log;
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < kMaxCalls; ++i) log.record("load chunk", t0, t0 + 1ms);
  log.record("save chunk batch", t0 + 5ms, t0 + 8ms);  // first that does not fit
  log.record("load fluid", t0 + 9ms, t0 + 11ms);
  log.record("load fluid", t0 + 12ms, t0 + 10ms);  // clock went backwards: zero

  const std::vector<Call> taken = log.take();
  ASSERT_EQ(taken.size(), kMaxCalls + 1);
  EXPECT_EQ(taken.front().name, "load chunk");
  EXPECT_EQ(taken.front().took, 1ms);
  EXPECT_EQ(taken.back().name, "unlisted");
  EXPECT_EQ(taken.back().started, t0 + 5ms);
  // The sum of 3 ms, 2 ms and 0: the last record ends 2 ms before it starts, and counts as zero
  // instead of shortening the total.
  EXPECT_EQ(taken.back().took, 5ms);
  EXPECT_TRUE(log.take().empty());  // taking empties both

  log.record("load chunk", t0, t0);
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(SqlClock, ALogInUseRecordsNothing) {
  Log log;
  {
    // Must go out of scope before the log records again, hence the block around it.
    auto borrowed = log.borrow();
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_FALSE(log.borrow().has_value());
    EXPECT_EQ(log.time("load chunk", [] { return 5; }), 5);  // runs, not recorded
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(borrowed->calls().empty());
  }
  EXPECT_EQ(log.time("save player", [] { return 6; }), 6);
  const auto taken = log.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "save player");
  EXPECT_GE(taken[0].took, Clock::duration::zero());
}

}  // namespace
}  // namespace orrvik_server::sqlclock
