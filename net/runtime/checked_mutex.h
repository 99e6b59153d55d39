// The plain mutex of the runtime's building blocks. In a Debug build it remembers which
// thread holds it, and a thread that locks it again while holding it aborts at once with
// the mutex's name: a re-entrant lock would otherwise hang that thread for ever, and
// every other thread after it, without a word.
#pragma once

#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace orrvik_server::runtime {

class CheckedMutex {
 public:
  /// `name` is a literal that says which mutex this is (it is kept, not copied).
  explicit CheckedMutex(const char* name) : name_(name) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    refuse_reentry();
    mutex_.lock();
    mark_held();
  }
  bool try_lock() {
    refuse_reentry();
    if (!mutex_.try_lock()) return false;
    mark_held();
    return true;
  }
  void unlock() {
#ifndef NDEBUG
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    mutex_.unlock();
  }

  const char* name() const {
    return name_;
  }

 private:
#ifndef NDEBUG
  /// Aborts, naming the mutex, when the calling thread already holds it.
  void refuse_reentry() const {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) reentered(name_);
  }
  void mark_held() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  [[noreturn]] static void reentered(const char* name) {
    std::fprintf(stderr,
                 "internal error: a thread locked the runtime mutex \"%s\" it already holds\n",
                 name);
    std::abort();
  }

  // Only the holder writes its own id here, so a thread reads its own id back only
  // while it holds the mutex: relaxed order suffices.
  std::atomic<std::thread::id> owner_{};
#else
  void refuse_reentry() const {}
  void mark_held() {}
#endif

  std::mutex mutex_;
  const char* name_;
};

}  // namespace orrvik_server::runtime
