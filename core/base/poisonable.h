// A value behind a mutex that remembers a holder who left by an exception: from then on
// every attempt to lock it fails, so a half-changed value is never used again.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace orrvik_core {

/// Returned by `Poisonable::lock` once an earlier holder unwound with an exception.
struct Poisoned {};

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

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
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// Waits for the lock. Errors: Poisoned (the lock is not held then).
  [[nodiscard]] std::expected<Lock, Poisoned> lock() {
    Lock held(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return held;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written under mutex_
  T value_{};
};

}  // namespace orrvik_core
