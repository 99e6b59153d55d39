// Ranked locks: a lock of the engine that is ever held while another is taken carries a
// rank, its place in the engine's one lock order (the server's table is
// server/endpoint/lock_order.h). A thread takes ranked locks in increasing rank only, so no
// two threads can wait on each other. Debug builds check every acquisition against the
// ranked locks the thread holds and abort, naming both locks, on one taken out of order; a
// lock taken with try_lock cannot deadlock and is only recorded. Release builds check
// nothing and the wrappers are plain mutexes.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace orrvik_core {

/// A lock's place in the lock order. Rank 0 is unranked: neither checked nor recorded.
struct LockRank {
  std::uint16_t order = 0;     // a thread holding rank r takes only ranks above r
  const char* name = nullptr;  // named in the abort message, e.g. "entity population"
};

/// The rank a `Poisonable<T>` or `PoisonableRw<T>` takes when none is given: unranked,
/// unless the table of lock ranks specialises it for `T` (visible wherever `T` is complete).
template <class T>
struct RankOf {
  static constexpr LockRank rank{};
};

namespace lock_rank {

#ifdef NDEBUG
inline void before_lock(LockRank, const void*) {}
inline void locked(LockRank, const void*) {}
inline void unlocked(LockRank, const void*) {}
#else
/// Aborts, naming both locks, when the thread holds a ranked lock of rank at or above
/// `rank` (the lock itself included: a re-entrant lock would deadlock).
void before_lock(LockRank rank, const void* lock);
/// Records `lock` as held by this thread.
void locked(LockRank rank, const void* lock);
/// Forgets `lock` (locks may be released in any order).
void unlocked(LockRank rank, const void* lock);
#endif

}  // namespace lock_rank

/// A mutex with a rank: `Ranked<std::mutex>` is a BasicLockable and Lockable (for
/// `std::lock_guard` and `std::unique_lock`); `Ranked<std::shared_mutex>` is also a
/// SharedLockable (for `std::shared_lock`), its shared holders ranked like exclusive ones
/// (a reader waiting behind a queued writer deadlocks all the same).
template <class Mutex>
class Ranked {
 public:
  constexpr explicit Ranked(LockRank rank = {}) noexcept : rank_(rank) {}
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

  void lock() { take([this] { mutex_.lock(); }); }
  bool try_lock() { return took(mutex_.try_lock()); }
  void unlock() {
    lock_rank::unlocked(rank_, this);
    mutex_.unlock();
  }

  void lock_shared()
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    take([this] { mutex_.lock_shared(); });
  }
  bool try_lock_shared()
    requires requires(Mutex& m) { m.try_lock_shared(); }
  {
    return took(mutex_.try_lock_shared());
  }
  void unlock_shared()
    requires requires(Mutex& m) { m.unlock_shared(); }
  {
    lock_rank::unlocked(rank_, this);
    mutex_.unlock_shared();
  }

 private:
  template <class Lock>
  void take(Lock wait) {
    lock_rank::before_lock(rank_, this);
    wait();
    lock_rank::locked(rank_, this);
  }
  bool took(bool taken) {
    if (taken) lock_rank::locked(rank_, this);
    return taken;
  }

  Mutex mutex_;
  LockRank rank_;
};

using RankedMutex = Ranked<std::mutex>;
using RankedSharedMutex = Ranked<std::shared_mutex>;

}  // namespace orrvik_core
