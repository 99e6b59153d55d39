#include "net/runtime/semaphore.h"

#include <asio/this_coro.hpp>
#include <optional>

#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

/// A task's place in the queue, owned by the waiting coroutine's frame. Whatever ends
/// the wait (grant, cancellation, or the runtime destroying the frame), the destructor
/// leaves the semaphore consistent: a queued waiter leaves the queue, and permits
/// granted to a waiter that never took them go back.
class Semaphore::QueuedTask {
 public:
  QueuedTask(Semaphore& semaphore, Waiter& waiter) : semaphore_(semaphore), waiter_(waiter) {}
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;
  ~QueuedTask() {
    if (taken_) return;
    std::lock_guard lock(semaphore_.mutex_);
    if (waiter_.granted) {
      semaphore_.available_ += waiter_.need;
    } else {
      semaphore_.queue_.erase(waiter_.position);
    }
    // Either way those behind may fit now.
    semaphore_.grant_locked();
  }
  void taken() { taken_ = true; }

 private:
  Semaphore& semaphore_;
  Waiter& waiter_;
  bool taken_ = false;
};

asio::awaitable<void> Semaphore::acquire(std::size_t n) {
  if (try_acquire(n)) co_return;
  Wake wake(co_await asio::this_coro::executor);
  Waiter waiter{.need = n, .wake = &wake};
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && available_ >= n) {
      available_ -= n;
      co_return;
    }
    waiter.position = queue_.insert(queue_.end(), &waiter);
  }
  QueuedTask queued(*this, waiter);
  // Only a grant raises this wake; a cancellation throws out of the wait instead.
  co_await wake.wait();
  queued.taken();
}

bool Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

void Semaphore::acquire_blocking(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return;
  }
  std::condition_variable_any cv;
  Waiter waiter{.need = n, .cv = &cv};
  waiter.position = queue_.insert(queue_.end(), &waiter);
  cv.wait(lock, [&] { return waiter.granted; });
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Semaphore::grant_locked() {
  while (!queue_.empty() && queue_.front()->need <= available_) {
    Waiter* waiter = queue_.front();
    queue_.pop_front();
    available_ -= waiter->need;
    waiter->granted = true;
    // Still under the lock: the waiter (and its wake) cannot be gone before this.
    if (waiter->wake != nullptr) {
      waiter->wake->notify();
    } else {
      waiter->cv->notify_one();
    }
  }
}

}  // namespace orrvik_server::runtime
