#include "server/worldgen/pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/processors.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "server/worldgen/worker.h"

namespace orrvik_server::worldgen {

namespace log = orrvik_core::log;

namespace {

/// An unsigned decimal number with an optional leading "+"; none for anything else,
/// empty text, a lone sign and values past 64 bits included.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Decrements the count of running workers when the thread body ends, however it ends.
struct Running {
  std::shared_ptr<std::atomic<std::size_t>> count;
  ~Running() { count->fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

std::string pool_error::Spawn::message() const {
  return fmt::format("could not spawn a generation worker: {}", reason);
}

std::string pool_error::Refused::message() const {
  return fmt::format("generation worker {} refused to start: {}", worker, reason);
}

std::chrono::nanoseconds Busy::up_to(Clock::time_point now) const {
  std::chrono::nanoseconds sum = total;
  if (since && now > *since) sum += now - *since;
  return sum;
}

std::uint64_t worker_count_from(std::optional<std::string_view> variable,
                                std::optional<std::uint64_t> processors) {
  if (variable) {
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(variable->data()), variable->size());
    if (orrvik_core::is_valid_utf8(bytes)) {
      if (auto value = decimal(orrvik_core::unicode::trim_white_space(*variable)))
        return std::min(*value, kMaxWorkers);
    }
  }
  if (!processors || *processors == 0) return 1;
  return std::clamp<std::uint64_t>(*processors / 2, 1, 4);
}

std::uint64_t worker_count() {
  const char* variable = std::getenv("ORRVIK_GEN_THREADS");
  return worker_count_from(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                           orrvik_core::processors::available());
}

std::expected<Pool, PoolError> Pool::start(const WorkerSpec& spec, std::uint64_t workers) {
  const std::uint64_t count = std::max<std::uint64_t>(workers, 1);
  auto [job_tx, job_rx] = runtime::thread_channel<Job>();
  auto [done_tx, done_rx] = runtime::thread_channel<Done>();
  auto [report_tx, report_rx] = runtime::thread_channel<StartReport>();
  // Only the workers hold the job receiver: once every one has ended, submits fail.
  auto jobs = std::make_shared<SharedJobs>(std::move(job_rx));

  Pool pool(std::move(job_tx), std::move(done_rx));
  pool.faults_ = std::make_shared<FaultSet>();
  pool.running_ = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::uint64_t i = 0; i < count; ++i)
    pool.busy_.push_back(std::make_shared<orrvik_core::Poisonable<Busy>>());
  pool.handles_.reserve(count);  // the only failure left in the loop is the spawn's own

  for (std::uint64_t i = 0; i < count; ++i) {
    WorkerLinks links{jobs, done_tx, pool.faults_, report_tx, pool.busy_[i]};
    pool.running_->fetch_add(1, std::memory_order_acq_rel);
    try {
      pool.handles_.emplace_back(
          [i, spec, links = std::move(links), running = pool.running_]() mutable {
            const Running guard{std::move(running)};
            const std::string name = fmt::format("worldgen-{}", i);
            // Linux keeps 15 bytes of a thread's name; "worldgen-15" fits.
            (void)::pthread_setname_np(::pthread_self(), name.c_str());
            worker(i, std::move(spec), std::move(links));
          });
    } catch (const std::system_error& e) {
      // No thread runs this body, so its guard never counts the worker down.
      pool.running_->fetch_sub(1, std::memory_order_acq_rel);
      pool.abandon();
      return std::unexpected(PoolError(pool_error::Spawn{e.what()}));
    }
  }
  // The report channel closes once every worker has reported or ended.
  report_tx.close();
  done_tx.close();
  jobs.reset();

  for (std::uint64_t ready = 0; ready < count;) {
    std::optional<StartReport> report = report_rx.recv();
    if (!report) {
      pool.abandon();
      return std::unexpected(
          PoolError(pool_error::Refused{kNoWorker, "a worker exited before reporting"}));
    }
    if (!report->ready) {
      pool.abandon();
      return std::unexpected(
          PoolError(pool_error::Refused{report->worker, std::move(report->ready).error()}));
    }
    ++ready;
  }
  log::info("terrain generates off the tick", {{"workers", count}});
  pool.limit_ = 2 * count;
  return pool;
}

Pool::Pool(runtime::ThreadSender<Job> jobs, runtime::ThreadReceiver<Done> done)
    : jobs_(std::move(jobs)), done_(std::move(done)) {}

void Pool::abandon() {
  jobs_.close();
  for (std::thread& handle : handles_) handle.join();
  handles_.clear();
}

Pool::~Pool() {
  // Joined, not let go: a worker still running when the program exits would use what the
  // exit tears down. An idle worker ends at once, a busy one after its chunk (the result
  // channel is unbounded, so its last send never waits).
  jobs_.close();
  for (std::thread& handle : handles_) {
    if (handle.joinable()) handle.join();
  }
}

bool Pool::submit(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (pending_.size() >= limit_) return false;
  Key key{std::string(domain), pos};
  if (pending_.contains(key)) return false;
  const std::uint64_t seq = next_seq_++;
  if (!jobs_.send(Job{key.first, pos, seed, seq})) {
    log::error("every generation worker has stopped; generating on the tick");
    return false;
  }
  pending_.insert(std::move(key));
  return true;
}

std::vector<Done> Pool::finished(std::chrono::microseconds wait) {
  std::vector<Done> out;
  // All that has arrived at once: each result is moved once, under one lock.
  done_.recv_all_for(out, wait);
  for (const Done& result : out) {
    pending_.erase(Key{result.domain, result.pos});
    ++completed_;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(result.took).count();
    if (durations_.size() == kDurationRing) durations_.pop_front();
    durations_.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)));
  }
  return out;
}

bool Pool::is_generating(std::string_view domain, ChunkPos pos) const {
  return pending_.contains(Key{std::string(domain), pos});
}

std::chrono::nanoseconds Pool::busy(Clock::time_point now) const {
  std::chrono::nanoseconds sum{0};
  for (const auto& record : busy_) {
    if (auto held = record->lock()) sum += (*held)->up_to(now);
  }
  return sum;
}

void Pool::fault(std::span<const std::string> mod_ids) {
  auto set = faults_->write();
  if (!set) return;
  for (const std::string& id : mod_ids) {
    if ((*set)->insert(id).second) {
      log::warn("mod disabled in every generation worker", {{"mod_id", id}});
    }
  }
}

bool Pool::any_running() const {
  return running_->load(std::memory_order_acquire) > 0;
}

std::optional<Lag::Report> Lag::look(Clock::time_point now, std::chrono::nanoseconds busy,
                                     std::uint64_t workers, std::uint64_t waiting) {
  using u128 = unsigned __int128;
  const std::optional<Clock::time_point> previous_at = last_at_;
  const std::chrono::nanoseconds previous_busy = last_busy_;
  last_at_ = now;
  last_busy_ = busy;
  if (!previous_at) {
    reset();
    return std::nullopt;
  }
  const auto whole_micros = [](auto span) -> std::uint64_t {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
  };
  const u128 capacity = u128{whole_micros(now - *previous_at)} * workers;  // never past 128 bits
  const u128 delta = whole_micros(busy - previous_busy);
  if (capacity == 0) {
    reset();
    return std::nullopt;
  }
  const std::uint64_t busy_percent =
      static_cast<std::uint64_t>(std::min<u128>(delta * 100 / capacity, 100));
  if (waiting == 0 || busy_percent < 90) {
    reset();
    return std::nullopt;
  }
  if (looks_ == 0) since_ = previous_at;
  if (looks_ < std::numeric_limits<std::uint32_t>::max()) ++looks_;
  if (looks_ <= 2) return std::nullopt;
  std::chrono::nanoseconds behind{0};
  if (since_ && now > *since_) behind = now - *since_;
  return Report{behind, busy_percent, looks_};
}

}  // namespace orrvik_server::worldgen
