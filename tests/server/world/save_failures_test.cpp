// Run-time save failures: the first is logged, repeats are counted and reported at most
// every ten seconds, the recovery once; the stop sequence hears every one.
#include "server/world/save_failures.h"

#include <gtest/gtest.h>

namespace orrvik_server::world {
namespace {

namespace log = orrvik_core::log;
using namespace std::chrono_literals;
using Clock = SaveFailures::Clock;

constexpr log::Target kTarget{"test"};

TEST(SaveFailures, ARepeatedFailureIsLoggedOnceThenEveryTenSecondsWithItsCount) {
  SaveFailures failures;
  log::Capture capture;
  const Clock::time_point start{};
  // Time is passed in as an offset from a fixed start, so 25 seconds of failures run without
  // waiting.
  const auto fail_at = [&](Clock::duration after) {
    failures.failed("fluid", kTarget, "could not save fluid: world database error: full",
                    {{"domain", "d"}}, start + after);
  };
  // A failure every tick (50 ms) for 25 s.
  for (auto at = 0ms; at < 25s; at += 50ms) fail_at(at);
  // The loop makes 500 failures, from 0 s to 24.95 s. The first is logged at once, and reports
  // follow at 10 s and 20 s. Between two reports lie the failures from 50 ms to 9.95 s after the
  // first of them, which is 199.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "error could not save fluid: world database error: full domain=d",
                "error could not save fluid: world database error: full (199 more since the last "
                "report) domain=d",
                "error could not save fluid: world database error: full (199 more since the last "
                "report) domain=d",
            }));
  failures.succeeded("fluid", kTarget);
  failures.succeeded("fluid", kTarget);  // nothing to recover from any more
  // The count covers the whole outage, reported and held back failures alike, and so includes the
  // 99 after the report at 20 s.
  EXPECT_EQ(capture.lines().back(), "info saving fluid works again after 500 failed attempts");
  EXPECT_EQ(capture.count("works again"), 1u);

  // A new outage is a new first failure, reported at once.
  fail_at(26s);
  // Only 6 s have passed since the last report, but the success ended that outage. The line is
  // therefore logged, and without a count of earlier failures.
  EXPECT_EQ(capture.lines().back(),
            "error could not save fluid: world database error: full domain=d");
}

TEST(SaveFailures, SubjectsAreCountedApartAndASuccessWithoutFailureSaysNothing) {
  SaveFailures failures;
  log::Capture capture;
  const Clock::time_point now{};
  failures.succeeded("chunks", kTarget);
  failures.failed("chunks", kTarget, "chunks failed", {}, now);
  failures.failed("fluid", kTarget, "fluid failed", {}, now);
  // Held back, as it comes 1 s after the first failure of the same subject. It does not add to the
  // count of "fluid", which recovers after 1.
  failures.failed("chunks", kTarget, "chunks failed", {}, now + 1s);
  failures.succeeded("fluid", kTarget);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"error chunks failed", "error fluid failed",
                                      "info saving fluid works again after 1 failed attempts"}));
}

TEST(SaveFailures, OnceEveryFailureCountsEachIsLoggedWithWhatWasHeldBack) {
  SaveFailures failures;
  log::Capture capture;
  const Clock::time_point now{};
  // The first is logged and the other three are held back.
  for (int i = 0; i < 4; ++i) failures.failed("time", kTarget, "time failed", {}, now);
  failures.report_every_failure();
  // Logged although no time has passed, and it carries the three held back before. That empties
  // the count, so the next line has no suffix.
  failures.failed("time", kTarget, "time failed", {}, now);
  failures.failed("time", kTarget, "time failed", {}, now);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"error time failed",
                                      "error time failed (3 more since the last report)",
                                      "error time failed"}));
}

}  // namespace
}  // namespace orrvik_server::world
