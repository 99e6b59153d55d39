/*
 * Keeps timed calls in a list up to a fixed count, sums later ones into a single aggregate record,
 * and hands both over as one list, starting afresh.
 */
#include "server/endpoint/sqlclock.h"

namespace orrvik_server::sqlclock {

void Log::record(std::string_view name, Clock::time_point started, Clock::time_point ended) {
  if (borrowed_) return;
  const Clock::duration took = ended > started ? ended - started : Clock::duration::zero();
  if (calls_.size() < kMaxCalls) {
    calls_.push_back({name, started, took});
    return;
  }
  if (!unlisted_) {
    unlisted_ = Call{kUnlisted, started, took};
    return;
  }
  // Only durations add up; the start stays that of the first call folded in.
  unlisted_->took += took;
}

std::vector<Call> Log::take() {
  auto borrowed = borrow();
  if (!borrowed) return {};
  std::vector<Call> out = std::exchange(borrowed->calls(), {});
  if (auto& aggregate = borrowed->unlisted()) {
    out.push_back(*aggregate);
    aggregate.reset();
  }
  return out;
}

}  // namespace orrvik_server::sqlclock
