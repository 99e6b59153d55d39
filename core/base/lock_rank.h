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

/// `std::mutex` with a rank (a BasicLockable and Lockable, for `std::lock_guard` and
/// `std::unique_lock`).
class RankedMutex {
 public:
  constexpr explicit RankedMutex(LockRank rank = {}) noexcept : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    lock_rank::before_lock(rank_, this);
    mutex_.lock();
    lock_rank::locked(rank_, this);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    lock_rank::locked(rank_, this);
    return true;
  }
  void unlock() {
    lock_rank::unlocked(rank_, this);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  LockRank rank_;
};

/// `std::shared_mutex` with a rank; shared holders are ranked like exclusive ones (a reader
/// waiting behind a queued writer deadlocks all the same).
class RankedSharedMutex {
 public:
  constexpr explicit RankedSharedMutex(LockRank rank = {}) noexcept : rank_(rank) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock() {
    lock_rank::before_lock(rank_, this);
    mutex_.lock();
    lock_rank::locked(rank_, this);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    lock_rank::locked(rank_, this);
    return true;
  }
  void unlock() {
    lock_rank::unlocked(rank_, this);
    mutex_.unlock();
  }
  void lock_shared() {
    lock_rank::before_lock(rank_, this);
    mutex_.lock_shared();
    lock_rank::locked(rank_, this);
  }
  bool try_lock_shared() {
    if (!mutex_.try_lock_shared()) return false;
    lock_rank::locked(rank_, this);
    return true;
  }
  void unlock_shared() {
    lock_rank::unlocked(rank_, this);
    mutex_.unlock_shared();
  }

 private:
  std::shared_mutex mutex_;
  LockRank rank_;
};

}  // namespace orrvik_core
