// A value behind a mutex (or a reader-writer lock) that remembers a writer who left by an
// exception: from then on every attempt to lock it fails, so a half-changed value is never
// used again. A value that is ever locked while another lock is held is given its rank in
// the engine's lock order (core/base/lock_rank.h).
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/base/lock_rank.h"

namespace orrvik_core {

/// Returned by `Poisonable::lock` once an earlier holder unwound with an exception.
struct Poisoned {};

template <class T>
class Poisonable {
 public:
  Poisonable() : mutex_(RankOf<T>::rank) {}
  explicit Poisonable(T value) : mutex_(RankOf<T>::rank), value_(std::move(value)) {}
  explicit Poisonable(LockRank rank) : mutex_(rank) {}
  Poisonable(LockRank rank, T value) : mutex_(rank), value_(std::move(value)) {}

  /// Exclusive access, released when it goes out of scope. A holder unwinding with an
  /// exception poisons the value as it releases it.
  class Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Lock(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<RankedMutex> lock_;
    int exceptions_;
  };

  /// Waits for the lock. Errors: Poisoned (the lock is not held then).
  [[nodiscard]] std::expected<Lock, Poisoned> lock() {
    Lock held(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return held;
  }
  /// Waits for the lock whether or not the value is poisoned, for holders that can use a
  /// value left half-changed (a set that only grows, a replaced handle).
  Lock lock_even_poisoned() { return Lock(*this); }
  /// Whether a holder left by an exception.
  bool poisoned() {
    std::lock_guard held(mutex_);
    return poisoned_;
  }

 private:
  RankedMutex mutex_;
  bool poisoned_ = false;  // read and written under mutex_
  T value_{};
};

/// `Poisonable` with shared readers: any number of readers or one writer. Only a writer
/// unwinding with an exception poisons the value (a reader cannot have changed it).
template <class T>
class PoisonableRw {
 public:
  PoisonableRw() : mutex_(RankOf<T>::rank) {}
  explicit PoisonableRw(T value) : mutex_(RankOf<T>::rank), value_(std::move(value)) {}
  explicit PoisonableRw(LockRank rank) : mutex_(rank) {}
  PoisonableRw(LockRank rank, T value) : mutex_(rank), value_(std::move(value)) {}

  /// Shared access, released when it goes out of scope.
  class ReadLock {
   public:
    ReadLock(ReadLock&& other) noexcept = default;
    ReadLock& operator=(ReadLock&&) = delete;
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableRw;
    explicit ReadLock(const PoisonableRw& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const PoisonableRw* owner_;
    std::shared_lock<RankedSharedMutex> lock_;
  };

  /// Exclusive access; a holder unwinding with an exception poisons the value.
  class WriteLock {
   public:
    WriteLock(WriteLock&& other) noexcept = default;
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableRw;
    explicit WriteLock(PoisonableRw& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonableRw* owner_;
    std::unique_lock<RankedSharedMutex> lock_;
    int exceptions_;
  };

  /// Waits for shared access. Errors: Poisoned (the lock is not held then).
  [[nodiscard]] std::expected<ReadLock, Poisoned> read() const {
    ReadLock held(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return held;
  }
  /// Waits for exclusive access. Errors: Poisoned (the lock is not held then).
  [[nodiscard]] std::expected<WriteLock, Poisoned> write() {
    WriteLock held(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return held;
  }

 private:
  mutable RankedSharedMutex mutex_;
  bool poisoned_ = false;  // written under the exclusive lock, read under either
  T value_{};
};

}  // namespace orrvik_core
