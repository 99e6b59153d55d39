// The unbounded channel between plain threads (no runtime): many senders, one receiver
// at a time, which blocks in `recv` or looks without waiting. The generation pool talks
// to its worker threads over these. Brings in no Asio. A task that awaits such a channel
// wraps the receiver in an `UnboundedReceiver` (net/runtime/unbounded.h); sending never
// waits either way.
//
// Ends: when the last sender is dropped, the receiver still takes every item already in
// the channel and then sees the end; when the receiver is dropped, the items in the
// channel are dropped and every later send fails.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/recv_error.h"

namespace orrvik_server::runtime {

class Wake;

namespace detail {

/// Raises `wake` (net/runtime/wake.cpp): keeps Asio out of this header.
void raise(Wake* wake);

/// The word a receiver sleeps on. A condition variable would cost a second system call per
/// hand-off: the mutex it takes back on waking counts as contended, so releasing it calls
/// the kernel even when nobody waits for it.
using Bell = std::atomic<std::uint32_t>;
static_assert(sizeof(Bell) == sizeof(std::uint32_t) && Bell::is_always_lock_free);

/// Sleeps while `bell` reads `seen`, until rung or until `deadline` (steady clock; none:
/// no limit); false once the deadline has passed. It may return early: callers look again.
inline bool sleep_on(Bell& bell, std::uint32_t seen, const std::timespec* deadline) {
  const long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&bell),
                           FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
  return r == 0 || errno != ETIMEDOUT;
}

/// Wakes up to `count` threads sleeping on `bell`.
inline void ring(Bell& bell, int count) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&bell),
                  FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

template <class T>
struct ThreadQueue {
  CheckedMutex mutex{"thread channel"};  // guards everything below but `bell`
  std::deque<T> items;                   // in sending order
  std::size_t senders = 1;               // live sending ends
  bool receiver = true;                  // the receiving end exists
  std::size_t sleepers = 0;              // receivers asleep on `bell` (or about to be)
  Bell bell{0};                          // moved on, under the mutex, to wake them
  Wake* watcher = nullptr;               // raised on new items and at the end, if set

  void poke_locked() {
    if (watcher != nullptr) raise(watcher);
  }
  /// Moves the bell on when a receiver sleeps; true when it must then be rung (after the
  /// mutex is released, so that the woken receiver does not wait for it).
  bool wake_locked() {
    if (sleepers == 0) return false;
    bell.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

}  // namespace detail

template <class T>
class ThreadReceiver;

/// A sending end; copies are further senders of the same channel.
template <class T>
class ThreadSender {
 public:
  ThreadSender(const ThreadSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  ThreadSender(ThreadSender&& other) noexcept = default;
  ThreadSender& operator=(ThreadSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~ThreadSender() { release(); }

  /// Appends `value`; never waits. False (the value dropped) when the receiver is gone.
  bool send(T value) {
    bool wake = false;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->receiver) return false;
      queue_->items.push_back(std::move(value));
      // Only a receiver that sleeps is woken: most sends find it busy.
      wake = queue_->wake_locked();
      queue_->poke_locked();
    }
    if (wake) detail::ring(queue_->bell, 1);
    return true;
  }
  /// The items waiting for the receiver; 0 once it is gone (they were dropped with it).
  std::size_t queued() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->items.size();
  }
  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(queue_->mutex);
    return !queue_->receiver;
  }
  /// Drops this end now (as its destructor would); the sender is empty afterwards.
  void close() {
    release();
    queue_.reset();
  }

 private:
  template <class U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadSender(std::shared_ptr<detail::ThreadQueue<T>> queue) : queue_(std::move(queue)) {}

  void release() {
    if (!queue_) return;
    bool wake = false;
    {
      std::lock_guard lock(queue_->mutex);
      if (--queue_->senders == 0) {
        wake = queue_->wake_locked();
        queue_->poke_locked();
      }
    }
    if (wake) detail::ring(queue_->bell, INT_MAX);
  }

  std::shared_ptr<detail::ThreadQueue<T>> queue_;
};

/// The receiving end. One thread receives at a time (share it behind a mutex).
template <class T>
class ThreadReceiver {
 public:
  ThreadReceiver(ThreadReceiver&& other) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ThreadReceiver(const ThreadReceiver&) = delete;
  ThreadReceiver& operator=(const ThreadReceiver&) = delete;
  ~ThreadReceiver() { drop(); }

  /// The next item in sending order, blocking while the channel is empty; none once every
  /// sender is gone and every item was taken.
  std::optional<T> recv() {
    std::unique_lock lock(queue_->mutex);
    while (!ready_locked()) sleep(lock, nullptr);
    return take_locked();
  }
  /// The next item, waiting at most `wait` for one to arrive; `Empty` when none came.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(queue_->mutex);
    wait_locked(lock, wait);
    if (auto item = take_locked()) return std::move(*item);
    return std::unexpected(queue_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }
  /// Every item in the channel, appended to `out` in sending order under one lock, first
  /// waiting at most `wait` for one when there is none; answers how many. An owner that
  /// takes results in batches moves each once, not through an optional and an expected.
  template <class Rep, class Period>
  std::size_t recv_all_for(std::vector<T>& out, std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(queue_->mutex);
    if (wait.count() > 0) wait_locked(lock, wait);
    const std::size_t count = queue_->items.size();
    out.reserve(out.size() + count);
    for (T& item : queue_->items) out.push_back(std::move(item));
    queue_->items.clear();
    return count;
  }
  /// The next item without waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(queue_->mutex);
    if (auto item = take_locked()) return std::move(*item);
    return std::unexpected(queue_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  /// What `Select` yields for this source: an item, or none at the end.
  using SelectItem = std::optional<T>;
  /// `Select` source: the next item or the end without waiting; none when nothing is ready.
  std::optional<SelectItem> poll_select() {
    std::lock_guard lock(queue_->mutex);
    if (auto item = take_locked()) return SelectItem(std::move(*item));
    if (queue_->senders == 0) return SelectItem{};
    return std::nullopt;
  }
  /// Raises `wake` (or nothing, for null) whenever an item or the end may have arrived.
  void watch(Wake* wake) {
    std::lock_guard lock(queue_->mutex);
    queue_->watcher = wake;
  }

 private:
  template <class U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadReceiver(std::shared_ptr<detail::ThreadQueue<T>> queue)
      : queue_(std::move(queue)) {}

  /// Sleeps until an item or the end is there, or until `wait` has passed.
  template <class Rep, class Period>
  void wait_locked(std::unique_lock<CheckedMutex>& lock, std::chrono::duration<Rep, Period> wait) {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + std::chrono::ceil<Steady::duration>(wait);
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const std::timespec until{
        static_cast<std::time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
    while (!ready_locked() && Steady::now() < deadline) {
      if (!sleep(lock, &until)) break;
    }
  }

  /// Whether a receiver has something to see: an item, or the end.
  bool ready_locked() const { return !queue_->items.empty() || queue_->senders == 0; }

  /// Sleeps, the mutex released, until a sender rings (or `deadline` passes: false); the
  /// caller looks again either way. The bell is read under the mutex: a ring after that
  /// leaves it changed, and the sleep does not begin.
  bool sleep(std::unique_lock<CheckedMutex>& lock, const std::timespec* deadline) {
    const std::uint32_t seen = queue_->bell.load(std::memory_order_relaxed);
    ++queue_->sleepers;
    lock.unlock();
    const bool rung = detail::sleep_on(queue_->bell, seen, deadline);
    lock.lock();
    --queue_->sleepers;
    return rung;
  }

  std::optional<T> take_locked() {
    if (queue_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_->items.front()));
    queue_->items.pop_front();
    return item;
  }

  void drop() {
    if (!queue_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(queue_->mutex);
    queue_->receiver = false;
    queue_->watcher = nullptr;
    dropped.swap(queue_->items);
  }

  std::shared_ptr<detail::ThreadQueue<T>> queue_;
};

/// A new unbounded channel: its one sender and its receiver.
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel() {
  auto queue = std::make_shared<detail::ThreadQueue<T>>();
  return {ThreadSender<T>(queue), ThreadReceiver<T>(queue)};
}

}  // namespace orrvik_server::runtime
