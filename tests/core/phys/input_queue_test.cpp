/*
 * Exercises a queue of numbered intents that is filled by offer and drained by take, one
 * simulation step at a time. Offers are judged against the last step taken, and take falls back on
 * the previous intent for a while when nothing new has arrived.
 */
#include "core/phys/input_queue.h"

#include <gtest/gtest.h>

namespace orrvik_core::phys {
namespace {

Intent walking(float x) {
  return Intent{{x, 0.0f}, Gait::Walk, false, false};
}

TEST(InputQueue, OfferWindowAndDuplicates) {
  InputQueue q(100);
  struct Case {
    std::uint64_t seq;
    bool accepted;
  };
  // From 100 the window is 101 to 164, 64 numbers. 165 stays refused with 164 already pending, so
  // the window is measured from the last step taken and not from the newest offer.
  for (const Case c : {Case{100, false}, Case{99, false}, Case{0, false}, Case{101, true},
                       Case{164, true}, Case{165, false}, Case{UINT64_MAX, false}}) {
    EXPECT_EQ(q.offer(c.seq, walking(1.0f)), c.accepted) << c.seq;
  }
  // The second offer of a number keeps the first intent.
  EXPECT_FALSE(q.offer(101, walking(2.0f)));
  EXPECT_EQ(q.pending().at(101), walking(1.0f));
}

TEST(InputQueue, WindowDoesNotWrapNearTheTop) {
  // Adding 64 to this start would wrap round to 53, which would turn away UINT64_MAX.
  InputQueue q(UINT64_MAX - 10);
  EXPECT_TRUE(q.offer(UINT64_MAX, walking(1.0f)));
  EXPECT_FALSE(q.offer(3, walking(1.0f)));
}

TEST(InputQueue, TakeConsumesUpToTheStepInOrder) {
  InputQueue q(4);
  ASSERT_TRUE(q.offer(5, walking(5.0f)));
  ASSERT_TRUE(q.offer(6, walking(6.0f)));
  ASSERT_TRUE(q.offer(8, walking(8.0f)));
  EXPECT_EQ(q.take(7), walking(6.0f));
  EXPECT_EQ(q.pending().size(), 1u);
  EXPECT_EQ(q.pending().begin()->first, 8u);
  EXPECT_EQ(q.taken(), 7u);
  // The step is recorded, 7, and not the number of the intent used, 6.
  EXPECT_EQ(q.last_input(), 7u);
  EXPECT_EQ(q.take(8), walking(8.0f));
  EXPECT_TRUE(q.pending().empty());
}

TEST(InputQueue, SilentClientComesToRestOnTheEleventhTick) {
  InputQueue q(19);
  ASSERT_TRUE(q.offer(20, walking(1.0f)));
  EXPECT_EQ(q.take(20), walking(1.0f));
  // Input 20 is repeated for ten steps, 21 to 30, before rest sets in at 31.
  for (std::uint64_t step = 21; step <= 30; ++step) {
    EXPECT_EQ(q.take(step), walking(1.0f)) << step;
    EXPECT_EQ(q.last_input(), 20u) << "a take that consumes nothing keeps last_input";
  }
  EXPECT_EQ(q.take(31), kRestingIntent);
  EXPECT_EQ(q.take(32), kRestingIntent);
  // A new input brings it back to life.
  ASSERT_TRUE(q.offer(33, walking(3.0f)));
  EXPECT_EQ(q.take(33), walking(3.0f));
}

TEST(InputQueue, NewQueueRestsAndRefusesItsOwnTick) {
  InputQueue q(50);
  EXPECT_FALSE(q.offer(50, walking(1.0f)));
  EXPECT_EQ(q.take(51), kRestingIntent);
  EXPECT_EQ(q.take(70), kRestingIntent);
}

}  // namespace
}  // namespace orrvik_core::phys
