/*
 * Accepted inputs wait in a map ordered by tick number until `take` reaches them, and the last one
 * taken is repeated through short gaps.
 */
#include "core/phys/input_queue.h"

namespace orrvik_core::phys {

bool InputQueue::offer(std::uint64_t seq, const Intent& intent) {
  // `seq - taken_` rather than `taken_ + 64` so the window never wraps.
  if (seq <= taken_ || seq - taken_ > kMaxAhead) return false;
  return pending_.try_emplace(seq, intent).second;
}

Intent InputQueue::take(std::uint64_t step) {
  bool consumed = false;
  while (!pending_.empty() && pending_.begin()->first <= step) {
    current_ = pending_.begin()->second;
    pending_.erase(pending_.begin());
    consumed = true;
  }
  taken_ = step;
  if (consumed) {
    last_input_ = step;
    return current_;
  }
  // With the last input at tick 20, ticks 21 to 30 repeat it and tick 31 rests.
  const std::uint64_t silent = step > last_input_ ? step - last_input_ : 0;
  if (silent > kHoldTicks) current_ = kRestingIntent;
  return current_;
}

}  // namespace orrvik_core::phys
