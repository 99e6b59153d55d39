#include "core/base/lock_rank.h"

#ifndef NDEBUG

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orrvik_core::lock_rank {
namespace {

struct Held {
  LockRank rank;
  const void* lock;
};

// The ranked locks this thread holds, in the order taken.
thread_local std::vector<Held> held;

}  // namespace

void before_lock(LockRank rank, const void* lock) {
  if (rank.order == 0) return;
  for (const Held& h : held) {
    if (h.rank.order < rank.order) continue;
    std::fprintf(
        stderr,
        "lock order violated: taking the %s lock (rank %u) while holding the %s lock (rank %u)%s\n",
        rank.name, unsigned{rank.order}, h.rank.name, unsigned{h.rank.order},
        h.lock == lock ? ", the same lock" : "");
    std::fflush(stderr);
    std::abort();
  }
}

void locked(LockRank rank, const void* lock) {
  if (rank.order == 0) return;
  held.push_back({rank, lock});
}

void unlocked(LockRank rank, const void* lock) {
  if (rank.order == 0) return;
  // The latest entry: a lock taken twice through try_lock is released once per taking.
  const auto at =
      std::find_if(held.rbegin(), held.rend(), [lock](const Held& h) { return h.lock == lock; });
  if (at != held.rend()) held.erase(std::next(at).base());
}

}  // namespace orrvik_core::lock_rank

#endif
