// The generation worker pool: a fixed set of worker threads, each with its own script VM
// loaded with the simulation's mods, generating chunks off the simulation tick. The pool
// is the simulation thread's side: it starts the workers and waits for each to be ready,
// hands them jobs with a bound on jobs in flight, collects results without blocking,
// spreads a mod's fault to every worker and measures how busy they are; `Lag` tells when
// generation cannot keep up. The worker's own body is in worker.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/poisonable.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/detgen/map.h"
#include "core/fluid/fluid.h"
#include "core/fluid/layer.h"
#include "core/fluid/registry.h"
#include "core/world/material.h"
#include "core/persist/idmap.h"
#include "core/script/fault_notes.h"
#include "core/proto/records.h"
#include "net/runtime/thread_channel.h"
#include "server/world/world.h"

namespace orrvik_server::worldgen {

using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using Clock = std::chrono::steady_clock;

/// The most workers `ORRVIK_GEN_THREADS` can ask for.
inline constexpr std::uint64_t kMaxWorkers = 16;
/// The results whose durations the pool keeps.
inline constexpr std::size_t kDurationRing = 64;
/// The worker number of the refusal given when every worker ended without reporting:
/// the largest u64, not a worker index.
inline constexpr std::uint64_t kNoWorker = ~std::uint64_t{0};

/// One generation request, from the pool to the workers.
struct Job {
  std::string domain;      // the domain the chunk belongs to
  ChunkPos pos;            // the chunk
  std::uint64_t seed = 0;  // the world seed; installed in the worker's VM before generating
  std::uint64_t seq = 0;   // the pool's sequence number of the job
};

/// One result, from a worker back to the pool.
struct Done {
  std::string domain;                                  // as in the job
  ChunkPos pos;                                        // as in the job
  std::uint64_t seed = 0;                              // as in the job
  std::uint64_t seq = 0;                               // as in the job; adopt in ascending order
  Chunk chunk;                                         // generated, or all air after a failure
  orrvik_core::fluid::layer::FluidLayer fluid;         // dry for the all-air chunk
  world::SummaryChain summaries;                       // level-of-detail chain, level 1 first
  world::Tint tint = world::kGreyTint;                 // grey when the call failed
  std::optional<orrvik_core::proto::ChunkFog> fog;     // none when none was given
  std::vector<std::string> faulted;                    // mods faulted during the job, ascending
  std::chrono::nanoseconds took{0};                    // time the worker spent on the job
};

/// Everything a worker needs to build its VM the way the simulation built its own. Read
/// only; every worker gets its own copy.
struct WorkerSpec {
  std::filesystem::path mods_dir;                                  // the mods directory
  std::optional<std::vector<std::string>> selected;                // enabled ids; none: all
  std::vector<std::pair<std::string, std::string>> options;        // "{mod}:{option}", value
  std::uint64_t memory_cap = 0;                                    // bytes per worker VM
  std::uint32_t budget = 0;                                        // instructions per entry
  std::vector<std::pair<std::string, orrvik_core::fluid::FluidId>> fluid_ids;  // name to id
  orrvik_core::fluid::Fluids fluids;                               // the fluid registry
  orrvik_core::persist::MaterialMap material_map;                  // runtime to stored ids
  std::vector<orrvik_core::detgen::map::NamedMap> maps;            // the world's stored maps
  std::vector<std::pair<std::string, orrvik_core::MaterialId>> materials;  // as the tick's VM
  std::shared_ptr<orrvik_core::script::FaultNotes> fault_notes;    // the tick VM's; none: own
  // The engine's stop request (Settings::stop_scripts): raised, it ends a generation entry
  // and the worker sends nothing more; none: never.
  std::shared_ptr<const std::atomic<bool>> stop;
};

/// One worker's busy time. Each sits behind its own lock, written by its worker and read
/// by `Pool::busy`.
struct Busy {
  std::optional<Clock::time_point> since;  // start of the job in hand; none while idle
  std::chrono::nanoseconds total{0};       // sum of the finished jobs' durations

  /// `total` plus the running part of the job in hand up to `now` (nothing for a `now`
  /// earlier than `since`).
  std::chrono::nanoseconds up_to(Clock::time_point now) const;
};

/// A worker's answer to `Pool::start`: ready, or the reason it refused.
struct StartReport {
  std::uint64_t worker = 0;                 // the worker's number
  std::expected<void, std::string> ready;  // the refusal's reason
};

/// The ids of the mods faulted in any VM, shared by the pool (writer) and every worker.
using FaultSet = orrvik_core::PoisonableRw<std::set<std::string, std::less<>>>;
/// The job receiver, shared by every worker behind one lock.
using SharedJobs = orrvik_core::Poisonable<runtime::ThreadReceiver<Job>>;

namespace pool_error {
/// The operating system refused to create a worker thread.
struct Spawn {
  std::string reason;  // the system's text
  std::string message() const;
};
/// A worker reported that it cannot start.
struct Refused {
  std::uint64_t worker = 0;  // its number, or kNoWorker
  std::string reason;
  std::string message() const;
};
}  // namespace pool_error

/// Why `Pool::start` failed.
struct PoolError : orrvik_core::ErrorOf<pool_error::Spawn, pool_error::Refused> {
  using ErrorOf::ErrorOf;
};

/// The number of workers to start (0: no pool): `ORRVIK_GEN_THREADS` when it is a
/// decimal number (at most `kMaxWorkers`), otherwise half the processors the process may
/// run on (`orrvik_core::processors::available`) within 1 to 4.
std::uint64_t worker_count();
/// `worker_count` over given inputs: the variable's bytes (none when unset) and the
/// processor count (none or 0 when the system cannot tell).
std::uint64_t worker_count_from(std::optional<std::string_view> variable,
                                std::optional<std::uint64_t> processors);

/// The running pool. Used by the simulation thread only; never shared.
class Pool {
 public:
  /// Starts the larger of `workers` and 1 threads "worldgen-{n}" and waits until each has
  /// reported; logs "terrain generates off the tick" (field `workers`).
  /// Errors: Spawn when a thread cannot be created; Refused for the first worker that
  /// reports a refusal, or (worker kNoWorker) when the workers ended without reporting.
  /// A failed start has waited for every worker it started to end.
  [[nodiscard]] static std::expected<Pool, PoolError> start(const WorkerSpec& spec,
                                                            std::uint64_t workers);

  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) = delete;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  /// Closes the job channel and waits for the workers: an idle one ends at once, a busy
  /// one after its job.
  ~Pool();

  /// Queues a job for (domain, pos) with the world seed. False, and nothing sent, when
  /// `limit` jobs are in flight or the pair is already; false with the error "every
  /// generation worker has stopped; generating on the tick" when no worker is left.
  bool submit(std::string_view domain, ChunkPos pos, std::uint64_t seed);
  /// Every result that has arrived, in arrival order; never blocks.
  std::vector<Done> finished() { return finished(std::chrono::microseconds{0}); }
  /// The same, first waiting up to `wait` for a result when none has arrived: an owner
  /// with nothing else to do sleeps until a worker answers instead of looking again.
  std::vector<Done> finished(std::chrono::microseconds wait);
  /// Whether (domain, pos) is in flight.
  bool is_generating(std::string_view domain, ChunkPos pos) const;
  /// The busy time of every worker up to `now`; a worker whose record is poisoned is
  /// left out.
  std::chrono::nanoseconds busy(Clock::time_point now) const;
  /// Adds `mod_ids` to the shared fault set, warning "mod disabled in every generation
  /// worker" (field `mod_id`) for each one new to it; nothing when the set is poisoned.
  void fault(std::span<const std::string> mod_ids);

  /// The number of workers started.
  std::size_t workers() const { return handles_.size(); }
  /// The number of jobs in flight.
  std::size_t in_flight() const { return pending_.size(); }
  /// The largest number of jobs in flight.
  std::uint64_t limit() const { return limit_; }
  /// Results collected so far.
  std::uint64_t completed() const { return completed_; }
  /// The durations of the last results collected, whole microseconds, oldest first.
  const std::deque<std::uint64_t>& durations() const { return durations_; }
  /// Whether some worker thread is still running.
  bool any_running() const;
  /// The count of running worker threads, which outlives the pool: an owner that must
  /// see the workers gone (a test, a process about to end) can wait on it.
  std::shared_ptr<const std::atomic<std::size_t>> running() const { return running_; }

 private:
  using Key = std::pair<std::string, ChunkPos>;  // domain bytes, then x, y, z

  Pool(runtime::ThreadSender<Job> jobs, runtime::ThreadReceiver<Done> done);
  /// After a failed start: closes the job channel and waits for the workers started so
  /// far, which end once they have reported (bounded by their start-up), so that none
  /// outlives a start that failed.
  void abandon();

  runtime::ThreadSender<Job> jobs_;                             // the single job queue
  runtime::ThreadReceiver<Done> done_;                          // results from every worker
  std::vector<std::thread> handles_;  // one per worker, joined on release
  std::deque<std::uint64_t> durations_;                         // ring of kDurationRing
  std::shared_ptr<FaultSet> faults_;                            // shared with every worker
  std::vector<std::shared_ptr<orrvik_core::Poisonable<Busy>>> busy_;  // by worker number
  std::shared_ptr<std::atomic<std::size_t>> running_;           // worker threads not ended
  std::set<Key> pending_;                                       // sent and not collected
  std::uint64_t limit_ = 0;                                     // twice the workers started
  std::uint64_t completed_ = 0;                                 // results collected
  std::uint64_t next_seq_ = 0;                                  // the next job's number
};

/// The lag watcher: over looks every 20 ticks, tells when the workers have been
/// saturated for three looks in a row while chunk requests wait.
class Lag {
 public:
  /// What a look that reports returns.
  struct Report {
    std::chrono::nanoseconds behind{0};  // length of the saturation period so far
    std::uint64_t busy_percent = 0;      // 0 to 100
    std::uint32_t looks = 0;             // consecutive saturated looks
    bool operator==(const Report&) const = default;
  };

  /// Updates the watcher with the pool's busy total at `now`, the workers started and the
  /// chunk requests waiting; answers a report from the third saturated look in a row on.
  std::optional<Report> look(Clock::time_point now, std::chrono::nanoseconds busy,
                             std::uint64_t workers, std::uint64_t waiting);

  std::uint32_t looks() const { return looks_; }

 private:
  void reset() {
    looks_ = 0;
    since_.reset();
  }

  std::optional<Clock::time_point> since_;    // start of the current saturation period
  std::optional<Clock::time_point> last_at_;  // the previous look
  std::chrono::nanoseconds last_busy_{0};     // the busy total at the previous look
  std::uint32_t looks_ = 0;                   // consecutive saturated looks
};

}  // namespace orrvik_server::worldgen
