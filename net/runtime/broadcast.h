// The broadcast channel: every item a sender sends reaches every receiver, from a ring
// of a fixed number of places. A sender never waits: a receiver that falls more than
// the ring behind loses the oldest items and is told how many. Networking code only.
//
//   sequence numbers:   oldest = max(0, sent - capacity)      sent
//   ring:               [ item oldest ... item sent-1 ]  (slot = sequence % capacity)
//   each receiver:      next sequence it takes; below `oldest` means it lagged
//
// Items are shared between receivers and copied out to each (outside the lock), or handed
// out still shared to a receiver that only reads them (`try_recv_shared`).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/runtime.h"
#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

/// A receiver fell behind: `missed` items were overwritten before it took them. The
/// next receive gives the oldest item still in the ring.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
/// Every sender is gone and the receiver has taken every item.
struct Closed {
  bool operator==(const Closed&) const = default;
};

/// What a broadcast receiver gets: an item, a lag report, or the end.
template <class T>
using Broadcasted = std::variant<T, Lagged, Closed>;

namespace detail {

/// A reader-writer lock whose waiting writer holds back new readers. A broadcast's
/// receivers read far more often than its sender writes: with a plain mutex their reads
/// queued on each other (futex calls by the hundred thousand a second), and with the
/// default reader-preferring lock they kept the sender waiting.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  /// A receiver's wake-up, owned by the receiver and listed in `watches` for its life.
  struct Watch {
    Wake* wake = nullptr;  // under `watch_mutex`
    // Set by its receiver when it found nothing new, taken by the send that raises it.
    // Both sides write their own fact first and then read the other's (all sequentially
    // consistent), so a send between a receiver's look and its wait is never missed:
    // either the receiver sees the new count or the sender sees it armed.
    std::atomic<bool> armed{false};
  };

  std::uint64_t oldest() const {
    const std::uint64_t s = sent.load();
    return s > ring.size() ? s - ring.size() : 0;
  }

  /// Raises every armed receiver. A few hundred serve tasks poll one channel: with one
  /// mutex for the ring and the waiting list, their polls and a send's raises queued on it
  /// and made about half of the server's futex calls. Receivers now take the ring's lock
  /// only, and shared, to copy out an item, and the raising holds `watch_mutex`, which a
  /// receiver takes only to change or drop its wake-up, so no raised wake can be gone.
  void raise_armed() {
    std::lock_guard lock(watch_mutex);
    for (Watch* watch : watches) {
      if (watch->armed.load() && watch->armed.exchange(false) && watch->wake != nullptr) {
        watch->wake->notify();
      }
    }
  }

  // Guards `ring` and `receivers`: exclusive to change them, shared to read an item.
  WriterFirstLock ring_mutex;
  std::vector<std::shared_ptr<const T>> ring;  // item `s` at `ring[s % ring.size()]`
  std::size_t receivers = 1;
  // Items sent so far (next sequence); written under the exclusive lock.
  std::atomic<std::uint64_t> sent = 0;
  std::atomic<std::size_t> senders = 1;

  /// After a send: raises the armed receivers here, or has a job on `raiser` do it. One
  /// job covers every send made before it starts: it lowers `raise_posted` before it looks
  /// at the flags, so a send that finds the flag still raised is seen by that look.
  static void raise_after_send(const std::shared_ptr<BroadcastState>& self) {
    if (!self->raiser) {
      self->raise_armed();
      return;
    }
    if (self->raise_posted.exchange(true)) return;
    const bool posted = self->raiser->post([self] {
      self->raise_posted.store(false);
      self->raise_armed();
    });
    if (!posted) {
      self->raise_posted.store(false);
      self->raise_armed();
    }
  }

  CheckedMutex watch_mutex{"broadcast watches"};  // guards `watches` and each `Watch::wake`
  std::vector<Watch*> watches;                    // every receiver's

  // Where sends have their raising done, when set (before any concurrent send); else on
  // the sending thread.
  std::optional<RuntimeHandle> raiser;
  std::atomic<bool> raise_posted{false};  // a raising job is queued and has not started
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

/// A sending end; copies are further senders of the same channel.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { ++state_->senders; }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_ && --state_->senders == 0) state_->raise_armed();
  }

  /// Gives `value` to every receiver now subscribed, overwriting the oldest item when
  /// the ring is full. Returns how many receivers there are; with none the value is
  /// dropped (nobody could ever take it). Never waits.
  std::size_t send(T value) {
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> overwritten;  // released after the lock
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->ring_mutex);
      if (state_->receivers == 0) return 0;
      const std::uint64_t at = state_->sent.load();
      overwritten = std::exchange(state_->ring[at % state_->ring.size()], std::move(item));
      state_->sent.store(at + 1);
      receivers = state_->receivers;
    }
    detail::BroadcastState<T>::raise_after_send(state_);
    return receivers;
  }

  /// Has the raising of waiting receivers after each send run on `runtime` instead of on
  /// the sending thread. A thread outside the runtime (the simulation) that raised a few
  /// hundred waiting tasks woke a runtime thread for each and was preempted by them, time
  /// its tick then spent off the processor. Call before any send from another thread.
  void raise_on(RuntimeHandle runtime) { state_->raiser = std::move(runtime); }

  /// A new receiver that gets the items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->ring_mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->sent.load());
  }

  /// Items sent so far: the sequence number the next item will carry. An item sent after
  /// this call has at least that number.
  std::uint64_t sent() const { return state_->sent.load(); }

  /// Receivers now subscribed.
  std::size_t receiver_count() const {
    std::shared_lock lock(state_->ring_mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// A receiving end: takes every item in sending order, from its subscription on. Only
/// one task receives from one receiver at a time.
template <class T>
class BroadcastReceiver {
 public:
  using SelectItem = Broadcasted<T>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      watch_ = std::move(other.watch_);
      own_wake_ = std::move(other.own_wake_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  /// The next item, a lag report, or the end; waits while nothing is new. Throws
  /// `asio::system_error` (operation_aborted) when the task is cancelled while waiting.
  asio::awaitable<Broadcasted<T>> recv() {
    return poll_until_ready(
        own_wake_, [this](Wake* wake) { watch(wake); }, [this] { return poll(); });
  }
  /// The same without waiting; none when nothing is new.
  std::optional<Broadcasted<T>> try_recv() { return poll(); }
  /// `try_recv` handing out the item itself, shared with the other receivers, instead of a
  /// copy: for items that many receivers only read.
  std::optional<Broadcasted<std::shared_ptr<const T>>> try_recv_shared() { return poll_shared(); }
  /// The sequence number of the next item this receiver takes (after a lag report: of the
  /// oldest item still in the ring, the first one after what was missed).
  std::uint64_t position() const { return next_; }

  // `Select` source.
  std::optional<SelectItem> poll_select() { return poll(); }
  /// Raises `wake` (or nothing, for null) whenever an item or the end may have arrived.
  void watch(Wake* wake) {
    std::lock_guard lock(state_->watch_mutex);
    watch_->wake = wake;
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  using Watch = typename detail::BroadcastState<T>::Watch;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), watch_(std::make_unique<Watch>()), next_(next) {
    std::lock_guard lock(state_->watch_mutex);
    state_->watches.push_back(watch_.get());
  }

  std::optional<Broadcasted<T>> poll() {
    auto taken = poll_shared();
    if (!taken) return std::nullopt;
    if (auto* item = std::get_if<0>(&*taken)) return Broadcasted<T>(std::in_place_index<0>, **item);
    if (auto* lag = std::get_if<1>(&*taken)) return Broadcasted<T>(std::in_place_index<1>, *lag);
    return Broadcasted<T>(std::in_place_index<2>);
  }

  std::optional<Broadcasted<std::shared_ptr<const T>>> poll_shared() {
    using Shared = Broadcasted<std::shared_ptr<const T>>;
    for (;;) {
      if (next_ == state_->sent.load()) {
        if (state_->senders.load() == 0) return Shared(std::in_place_index<2>);
        if (watch_->armed.load(std::memory_order_relaxed)) return std::nullopt;
        // Armed, then look again: what was sent before the arming is found by that look,
        // what is sent after it raises the wake-up.
        watch_->armed.store(true);
        continue;
      }
      // Something is new: nothing need raise this receiver until it finds nothing again.
      if (watch_->armed.load(std::memory_order_relaxed)) watch_->armed.store(false);
      std::shared_lock lock(state_->ring_mutex);
      const std::uint64_t oldest = state_->oldest();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Shared(std::in_place_index<1>, Lagged{missed});
      }
      const std::uint64_t at = next_++;
      return Shared(std::in_place_index<0>, state_->ring[at % state_->ring.size()]);
    }
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->watch_mutex);
      std::erase(state_->watches, watch_.get());
    }
    std::lock_guard lock(state_->ring_mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<Watch> watch_;    // a stable address for the waiting list
  std::unique_ptr<Wake> own_wake_;  // what `recv` waits on, made on its first wait
  std::uint64_t next_ = 0;          // sequence of the next item to take
};

/// A `Select` source over `receiver` whose items are shared with the other receivers
/// rather than copied out (see `try_recv_shared`).
template <class T>
class SharedBroadcasts {
 public:
  using SelectItem = Broadcasted<std::shared_ptr<const T>>;

  explicit SharedBroadcasts(BroadcastReceiver<T>& receiver) : receiver_(receiver) {}
  std::optional<SelectItem> poll_select() { return receiver_.try_recv_shared(); }
  void watch(Wake* wake) { receiver_.watch(wake); }

 private:
  BroadcastReceiver<T>& receiver_;
};

/// A broadcast channel of `capacity` places (at least 1) and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace orrvik_server::runtime
