// The asynchronous runtime: an Asio io_context run by named threads, the tasks spawned on
// it (each an Asio coroutine on its own strand), and the guard that cancels a task when
// it is dropped. Networking code only (it brings in Asio).
//
// Ownership: a `Runtime` owns the threads and every task still on it. Shutting it down
// stops the threads and then destroys every suspended task, so the destructors of what
// a task holds (guards, senders, streams) run even when it never resumes. Handles and
// task handles may outlive it; they then do nothing.
//
// A runtime may also have a pool for blocking work (file reads, decoding): threads of the
// same name, started on demand up to a limit, that run plain functions beside the tasks.
// A shutdown may bound its wait for that work; a job still running then is abandoned (its
// thread is detached, never joined), so a job must hold what it uses by shared ownership.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/error.h"

namespace orrvik_server::runtime {

/// The name every thread of the server engine's runtime carries.
inline constexpr std::string_view kServerThreadName = "orrvik-net";

/// How a runtime's threads share the processors with the rest of the process.
enum class ThreadPriority {
  /// As the thread that started the runtime.
  Normal,
  /// Below the process's other threads: when cores are short, those run first and the
  /// runtime's threads take what is left (their nice value raised by `kLowerNice`).
  Lower,
};

/// How far `ThreadPriority::Lower` raises a thread's nice value. At 10 the scheduler gives
/// a thread of nice 0 about nine times the share of a lowered one while both want a core.
inline constexpr int kLowerNice = 10;

namespace runtime_error {

/// A runtime thread could not be started; `code` is the operating system's error.
struct Thread {
  std::error_code code;
  std::string message() const;
};

}  // namespace runtime_error

struct RuntimeError : orrvik_core::ErrorOf<runtime_error::Thread> {
  using ErrorOf::ErrorOf;
};

namespace detail {
struct RuntimeCore;
struct TaskState;
}  // namespace detail

/// A spawned task, as seen from outside. Copies refer to the same task; a default
/// handle refers to none.
class Task {
 public:
  Task() = default;

  /// Asks the task to stop: the operation it waits on ends with
  /// `asio::error::operation_aborted`, and so does every later `co_await` it makes, so
  /// it unwinds through its destructors. Returns at once, from any thread; does nothing
  /// once the task has finished or the runtime has shut down.
  void abort() const;
  /// True once the task has returned, thrown or been cancelled.
  bool is_finished() const;

 private:
  friend class RuntimeHandle;
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

/// Holds a task and cancels it when dropped: whoever owns the guard decides how long the
/// task may run.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(Task task) : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept : task_(std::exchange(other.task_, Task{})) {}
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::exchange(other.task_, Task{});
    }
    return *this;
  }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { task_.abort(); }

  const Task& task() const { return task_; }

 private:
  Task task_;
};

/// A shareable reference to a runtime, for spawning tasks on it.
class RuntimeHandle {
 public:
  /// Starts `body` as a new task on its own strand and returns at once. A task that
  /// throws is logged at ERROR ("task failed"); one that is cancelled ends quietly.
  /// After shutdown the body is dropped unstarted and the task is finished.
  Task spawn(asio::awaitable<void> body) const;
  /// Queues `job` for the pool for blocking work, starting a pool thread when none is idle
  /// and the pool is below its limit. False (the job dropped unrun) when the runtime has
  /// no pool or is shutting down. A job that throws is logged at ERROR ("blocking work
  /// failed"); its thread goes on.
  bool spawn_blocking(std::function<void()> job) const;
  /// Runs `job` (short, non-blocking) on one of the runtime's threads soon. False (the job
  /// dropped unrun) once the runtime is shutting down; a job queued then is dropped unrun.
  bool post(std::function<void()> job) const;
  /// True until the runtime begins to shut down.
  bool is_running() const;

 private:
  friend class Runtime;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

/// A multi-thread runtime whose threads all carry one name.
class Runtime {
 public:
  /// Starts `threads` threads named `name` (cut to the 15 bytes Linux keeps) at
  /// `priority`; 0 means one per processor the process may run on
  /// (`orrvik_core::processors::available`). Errors: `runtime_error::Thread` when a thread
  /// cannot be started (those already started are stopped again).
  [[nodiscard]] static std::expected<Runtime, RuntimeError> start(
      std::string_view name, std::size_t threads = 0,
      ThreadPriority priority = ThreadPriority::Normal);
  /// `start`, with a pool for blocking work of at most `blocking_threads` threads of the
  /// same name, started as work comes. Errors: as `start`.
  [[nodiscard]] static std::expected<Runtime, RuntimeError> start_with_pool(
      std::string_view name, std::size_t threads, std::size_t blocking_threads,
      ThreadPriority priority = ThreadPriority::Normal);

  Runtime(Runtime&& other) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Shuts down (see `shutdown`).
  ~Runtime();

  RuntimeHandle handle() const { return RuntimeHandle(core_); }
  std::size_t thread_count() const;

  /// Runs `body` as a task and blocks the calling thread until it finishes; rethrows
  /// what it threw. Must not be called from one of the runtime's own threads. Throws
  /// `std::future_error` when the runtime shuts down before the body finishes.
  void run_blocking(asio::awaitable<void> body);
  /// `run_blocking` for a body with a result.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    std::optional<T> out;
    run_blocking(store_result(std::move(body), out));
    return std::move(*out);
  }

  /// Stops the threads, waits for them, and destroys every task still on the runtime
  /// (their destructors run on the calling thread); blocking work not yet started is
  /// dropped and the pool's threads are waited for. Idempotent. Must not be called from
  /// one of the runtime's own threads.
  void shutdown();
  /// `shutdown`, but the wait for the pool's running jobs ends after `limit`: threads
  /// still busy then are abandoned (detached, renamed "abandoned-job") and end when their
  /// job returns.
  void shutdown_timeout(std::chrono::milliseconds limit);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  template <class T>
  static asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
  }

  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace orrvik_server::runtime
