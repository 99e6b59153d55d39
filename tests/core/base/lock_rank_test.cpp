/*
 * Checks that ranked locks must be taken from lower rank to higher, and that breaking this aborts
 * with a message naming the locks. The passing test covers release order, unranked locks and
 * try-locks; the death tests cover plain mutexes and the poisonable wrappers.
 */
#include "core/base/lock_rank.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "core/base/poisonable.h"

namespace orrvik_core {
namespace {

constexpr LockRank kOuter{10, "outer"};
constexpr LockRank kInner{20, "inner"};

#ifdef NDEBUG
// With NDEBUG defined the death tests skip, as no abort is expected.
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

TEST(LockRank, LocksTakenInRankOrderAndReleasedInAnyOrderPass) {
  RankedMutex outer(kOuter);
  RankedSharedMutex inner(kInner);
  RankedMutex unranked;
  // The second round takes the outer lock again, which would abort if the first had left the inner
  // one recorded as held.
  for (int round = 0; round < 2; ++round) {
    std::unique_lock a(outer);
    std::shared_lock b(inner);
    std::lock_guard c(unranked);
    a.unlock();  // out of order: releasing never deadlocks
  }
  // Both released: the inner lock may now be taken first.
  std::lock_guard b(inner);
  std::unique_lock a(outer, std::try_to_lock);  // a try cannot deadlock, so it is allowed
  EXPECT_TRUE(a.owns_lock());
}

TEST(LockRankDeathTest, ALockTakenOutOfOrderAbortsNamingBoth) {
  if (!kChecked) GTEST_SKIP() << "the order is checked in Debug builds only";
  RankedMutex outer(kOuter);
  RankedMutex inner(kInner);
  // The statement runs in a child process, so this process never holds these locks.
  EXPECT_DEATH(
      {
        std::lock_guard b(inner);
        std::lock_guard a(outer);
      },
      "lock order violated: taking the outer lock \\(rank 10\\) while holding the inner lock "
      "\\(rank 20\\)");
}

TEST(LockRankDeathTest, PoisonableValuesCarryTheirRankAndAReentrantLockAborts) {
  if (!kChecked) GTEST_SKIP() << "the order is checked in Debug builds only";
  PoisonableRw<int> readers(kOuter, 1);
  Poisonable<int> value(kInner, 2);
  EXPECT_DEATH(
      {
        auto held = value.lock();
        auto read = readers.read();
      },
      "taking the outer lock \\(rank 10\\) while holding the inner lock");
  // Even two shared reads of one lock are refused.
  EXPECT_DEATH(
      {
        auto first = readers.read();
        auto second = readers.read();
      },
      "holding the outer lock \\(rank 10\\), the same lock");
}

}  // namespace
}  // namespace orrvik_core
