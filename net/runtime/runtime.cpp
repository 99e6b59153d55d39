#include "net/runtime/runtime.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/base/log.h"
#include "core/base/panic.h"
#include "core/base/processors.h"
#include "net/runtime/checked_mutex.h"

namespace orrvik_server::runtime {

std::string runtime_error::Thread::message() const {
  return fmt::format("could not start a runtime thread: {}", code.message());
}

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

/// The pool for blocking work. Its threads hold it by shared ownership, so one abandoned
/// by a bounded shutdown may go on using it after the runtime is gone.
struct BlockingPool {
  BlockingPool(std::string n, std::size_t l, std::optional<int> v)
      : name(std::move(n)), limit(l), nice(v) {}

  const std::string name;                  // the threads' name, already cut to 15 bytes
  const std::size_t limit;                 // most threads ever started
  const std::optional<int> nice;           // set by every thread on itself
  std::mutex mutex;                        // guards everything below
  std::condition_variable changed;         // a job came, the pool stops, or a thread ended
  std::deque<std::function<void()>> jobs;  // queued, not yet started
  std::vector<std::thread> threads;        // every thread started; taken by the shutdown
  std::size_t idle = 0;                    // threads waiting for a job
  std::size_t live = 0;                    // threads whose body has not ended
  bool stopping = false;                   // no job is taken or queued any more
};

struct RuntimeCore {
  std::string name;                    // the threads' name, already cut to 15 bytes
  std::optional<int> nice;             // set by every thread of the runtime on itself
  std::shared_ptr<BlockingPool> pool;  // none when the runtime has no pool
  // Guards `open` and every use of `context` from outside the runtime's threads, so that
  // nothing is posted to a context that shutdown is destroying. Nothing that may run
  // foreign code (a task's steps, a completion, a destructor of what a task holds) runs
  // under it: under it work is only posted.
  CheckedMutex mutex{"runtime core"};
  bool open = true;
  std::optional<asio::io_context> context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Every task whose state still exists, so shutdown can release their strands before
  // the context they belong to is destroyed (a handle may outlive the runtime).
  std::unordered_set<TaskState*> tasks;

  /// Runs `launch(context)` while the runtime is open; false once it is shutting down.
  /// `launch` runs under `mutex`, so it may only post.
  template <class F>
  bool with_open_context(F&& launch) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    launch(*context);
    return true;
  }

  bool is_own_thread() const {
    const auto self = std::this_thread::get_id();
    for (const auto& t : threads) {
      if (t.get_id() == self) return true;
    }
    return false;
  }
};

struct TaskState {
  explicit TaskState(std::shared_ptr<RuntimeCore> c) : core(std::move(c)) {}
  ~TaskState() {
    std::lock_guard lock(core->mutex);
    core->tasks.erase(this);
  }
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  std::shared_ptr<RuntimeCore> core;
  std::optional<Strand> strand;        // set when the task was started; under core->mutex
  asio::cancellation_signal signal;    // emitted only on `strand`
  std::atomic<bool> finished = false;  // set by the completion handler
};

namespace {

/// Starts `body` on `executor` with `done` as its completion. The start is posted, never
/// run here: a new task's first steps must not run under the runtime's lock nor inside
/// whatever locks the spawning task holds.
template <class Executor, class Done>
void post_start(const Executor& executor, asio::awaitable<void> body, Done done) {
  asio::post(executor, [executor, body = std::move(body), done = std::move(done)]() mutable {
    asio::co_spawn(executor, std::move(body), std::move(done));
  });
}

/// True for the way a cancelled task ends.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

/// The end of a task: a cancellation is the expected way to stop, anything else thrown
/// is a panic of the task, reported and logged, that must not take the runtime's thread
/// down.
void report_end(const std::exception_ptr& error) {
  if (!error || is_cancellation(error)) return;
  orrvik_core::panic::report_error(error);
  orrvik_core::log::error("task failed", {{"error", orrvik_core::panic::message_of(error)}});
}

/// The nice value of the runtime's threads at `priority`, started from the calling thread;
/// none to leave them as they start. Linux keeps a nice value per thread, and a thread
/// starts with its creator's.
std::optional<int> nice_for(ThreadPriority priority) {
  constexpr int kMostNice = 19;  // the highest nice value Linux allows
  if (priority == ThreadPriority::Normal) return std::nullopt;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return std::nullopt;
  return std::min(own + kLowerNice, kMostNice);
}

/// Sets the calling thread's nice value. One that cannot be set leaves the thread as it
/// is: only its share of the processors differs.
void set_own_nice(std::optional<int> nice) {
  if (nice) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *nice);
}

void thread_main(RuntimeCore& core, std::latch& ready) {
  ::pthread_setname_np(::pthread_self(), core.name.c_str());
  set_own_nice(core.nice);
  ready.count_down();
  // Handlers of our own do not throw; keep serving the other tasks if one did.
  while (const std::exception_ptr fault = orrvik_core::panic::guard([&] { core.context->run(); })) {
    orrvik_core::log::error("runtime handler failed",
                            {{"error", orrvik_core::panic::message_of(fault)}});
  }
}

void pool_thread_main(const std::shared_ptr<BlockingPool>& pool) {
  ::pthread_setname_np(::pthread_self(), pool->name.c_str());
  set_own_nice(pool->nice);
  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->changed.wait(lock, [&] { return pool->stopping || !pool->jobs.empty(); });
    --pool->idle;
    if (pool->stopping) break;
    std::function<void()> job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    if (const std::exception_ptr fault = orrvik_core::panic::guard(job)) {
      orrvik_core::log::error("blocking work failed",
                              {{"error", orrvik_core::panic::message_of(fault)}});
    }
    job = nullptr;  // what the job held goes before the next wait
    lock.lock();
  }
  --pool->live;
  pool->changed.notify_all();
}

/// The name of a pool thread a bounded shutdown left running its job.
constexpr const char* kAbandonedThreadName = "abandoned-job";

/// Stops the pool: queued jobs are dropped, idle threads end; waits for the threads until
/// `deadline` and detaches those still running a job then.
void stop_pool(BlockingPool& pool, std::chrono::steady_clock::time_point deadline) {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock is released
  std::vector<std::thread> threads;
  bool all_ended = false;
  {
    std::unique_lock lock(pool.mutex);
    pool.stopping = true;
    dropped.swap(pool.jobs);
    pool.changed.notify_all();
    all_ended = pool.changed.wait_until(lock, deadline, [&] { return pool.live == 0; });
    threads.swap(pool.threads);
  }
  for (auto& t : threads) {
    if (all_ended) {
      t.join();
    } else {
      // Abandoned: its job ends when it ends, holding the pool alive. It no longer
      // belongs to the runtime, so it stops carrying the runtime's name.
      ::pthread_setname_np(t.native_handle(), kAbandonedThreadName);
      t.detach();
    }
  }
}

}  // namespace
}  // namespace detail

void Task::abort() const {
  if (!state_) return;
  std::shared_ptr<detail::TaskState> state = state_;
  state->core->with_open_context([&](asio::io_context&) {
    if (!state->strand || state->finished.load(std::memory_order_acquire)) return;
    // The signal is not thread-safe: emit it on the task's own strand.
    asio::post(*state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  });
}

bool Task::is_finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

Task RuntimeHandle::spawn(asio::awaitable<void> body) const {
  auto state = std::make_shared<detail::TaskState>(core_);
  const bool started = core_->with_open_context([&](asio::io_context& context) {
    state->strand.emplace(asio::make_strand(context));
    core_->tasks.insert(state.get());
    detail::post_start(
        *state->strand, std::move(body),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
          detail::report_end(error);
          state->finished.store(true, std::memory_order_release);
        }));
  });
  if (!started) state->finished.store(true, std::memory_order_release);
  return Task(std::move(state));
}

bool RuntimeHandle::spawn_blocking(std::function<void()> job) const {
  if (!core_->pool) return false;
  detail::BlockingPool& pool = *core_->pool;
  std::lock_guard lock(pool.mutex);
  if (pool.stopping) return false;
  pool.jobs.push_back(std::move(job));
  if (pool.idle < pool.jobs.size() && pool.threads.size() < pool.limit) {
    try {
      pool.threads.emplace_back([shared = core_->pool] { detail::pool_thread_main(shared); });
      ++pool.live;
    } catch (const std::system_error&) {
      if (pool.threads.empty()) {
        pool.jobs.pop_back();  // nobody would ever run it
        return false;
      }
    }
  }
  pool.changed.notify_one();
  return true;
}

bool RuntimeHandle::post(std::function<void()> job) const {
  return core_->with_open_context(
      [&](asio::io_context& context) { asio::post(context, std::move(job)); });
}

bool RuntimeHandle::is_running() const {
  std::lock_guard lock(core_->mutex);
  return core_->open;
}

std::expected<Runtime, RuntimeError> Runtime::start(std::string_view name, std::size_t threads,
                                                    ThreadPriority priority) {
  return start_with_pool(name, threads, 0, priority);
}

std::expected<Runtime, RuntimeError> Runtime::start_with_pool(std::string_view name,
                                                              std::size_t threads,
                                                              std::size_t blocking_threads,
                                                              ThreadPriority priority) {
  if (threads == 0) threads = orrvik_core::processors::available();
  auto core = std::make_shared<detail::RuntimeCore>();
  core->name = std::string(name.substr(0, 15));
  core->nice = detail::nice_for(priority);
  if (blocking_threads > 0) {
    core->pool = std::make_shared<detail::BlockingPool>(core->name, blocking_threads, core->nice);
  }
  core->context.emplace(static_cast<int>(threads));
  core->work.emplace(asio::make_work_guard(*core->context));
  Runtime runtime(core);
  // Start returns once every thread carries its name and priority.
  std::latch ready(static_cast<std::ptrdiff_t>(threads));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      core->threads.emplace_back([raw = core.get(), &ready] { detail::thread_main(*raw, ready); });
    }
  } catch (const std::system_error& e) {
    runtime.shutdown();  // joins those started, after which none uses `ready`
    return std::unexpected(RuntimeError(runtime_error::Thread{e.code()}));
  }
  ready.wait();
  return runtime;
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

Runtime::~Runtime() {
  shutdown();
}

std::size_t Runtime::thread_count() const {
  return core_ ? core_->threads.size() : 0;
}

void Runtime::run_blocking(asio::awaitable<void> body) {
  if (core_ && core_->is_own_thread()) {
    throw std::logic_error("internal error: a runtime thread blocked on its own runtime");
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool started = core_ && core_->with_open_context([&](asio::io_context& context) {
    detail::post_start(asio::make_strand(context), std::move(body),
                       [done](std::exception_ptr error) {
                         if (error) {
                           done->set_exception(error);
                         } else {
                           done->set_value();
                         }
                       });
  });
  // Dropping our reference first lets a shutdown meanwhile break the promise.
  done.reset();
  if (!started) throw std::future_error(std::future_errc::broken_promise);
  finished.get();
}

void Runtime::shutdown() {
  shutdown_timeout(std::chrono::milliseconds::max());
}

void Runtime::shutdown_timeout(std::chrono::milliseconds limit) {
  if (!core_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::time_point::max() - now)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  if (core_->is_own_thread()) {
    throw std::logic_error("internal error: a runtime was shut down from its own thread");
  }
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->open) return;
    core_->open = false;
  }
  core_->work.reset();
  core_->context->stop();
  for (auto& t : core_->threads) {
    if (t.joinable()) t.join();
  }
  {
    // A strand outliving its context is undefined: release every task's strand first.
    std::lock_guard lock(core_->mutex);
    for (detail::TaskState* task : core_->tasks) task->strand.reset();
  }
  // Destroying the context destroys every handler and pending operation still queued,
  // and with them the suspended coroutine frames of the remaining tasks.
  core_->context.reset();
  if (core_->pool) detail::stop_pool(*core_->pool, deadline);
}

}  // namespace orrvik_server::runtime
