// The fixed-step loop.
#include "server/sim/fixed_step.h"

#include <time.h>

#include <algorithm>
#include <thread>

#include "core/base/log.h"
#include "core/world/tick.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kSimTarget{"orrvik_server::sim"};
constexpr std::chrono::milliseconds kIdleSleep{50};

class SystemLoopClock final : public LoopClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  // sleep_for carries on with the time left when a signal interrupts it.
  void sleep(Clock::duration span) override { std::this_thread::sleep_for(span); }
};

std::uint64_t micros_of(Clock::duration span) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return micros <= 0 ? 0 : static_cast<std::uint64_t>(micros);
}

/// The calling thread's processor time so far.
Clock::duration thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void atomic_max(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t seen = slot.load(std::memory_order_relaxed);
  while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

LoopClock& system_loop_clock() {
  static SystemLoopClock clock;
  return clock;
}

std::uint64_t run_fixed_step(const Control& control,
                             const std::function<void(std::uint64_t tick)>& run_tick,
                             LoopClock& clock) {
  std::uint64_t tick = 0;
  orrvik_core::tick::Accumulator accumulator;
  Clock::time_point last = clock.now();
  for (;;) {
    if (control->stop.load(std::memory_order_relaxed)) {
      log::info(kSimTarget, "simulation stopped",
                {{"ticks", tick}, {"dropped", accumulator.dropped}});
      return tick;
    }
    if (control->paused.load(std::memory_order_relaxed)) {
      // Paused time is not owed: only the last idle sleep counts once the pause ends.
      last = clock.now();
      clock.sleep(kIdleSleep);
      continue;
    }
    const Clock::time_point now = clock.now();
    const auto elapsed = orrvik_core::tick::Duration::from_chrono(now - last);
    last = now;
    const orrvik_core::tick::Advance due = accumulator.advance(elapsed);
    if (due.dropped != 0) {
      log::warn(kSimTarget, "simulation fell behind; dropped ticks rather than chasing them",
                {{"dropped", due.dropped},
                 {"total_dropped", accumulator.dropped},
                 {"tick", accumulator.run}});
      control->dropped_ticks.store(accumulator.dropped, std::memory_order_relaxed);
    }
    if (due.run != 0) {
      for (std::uint32_t i = 0; i < due.run; ++i) {
        // Ticks that ran long (a misbehaving mod) leave several due: a stop asked meanwhile
        // is not kept waiting behind the rest of them.
        if (i != 0 && control->stop.load(std::memory_order_relaxed)) break;
        // For a load program watching from outside: each tick's duration and the processor
        // time this thread spent on it (their difference is time it waited for a core), at
        // debug level.
        const bool report = log::enabled(log::Level::Debug);
        const Clock::duration cpu_start = report ? thread_cpu_time() : Clock::duration::zero();
        const Clock::time_point start = clock.now();
        run_tick(tick);
        const Clock::duration took = std::max(clock.now() - start, Clock::duration::zero());
        tick += 1;
        const std::uint64_t micros = micros_of(took);
        atomic_max(control->worst_tick_micros, micros);
        control.note_tick_micros(micros);
        if (report)
          log::write(log::Level::Debug, kSimTarget, "tick ran",
                     {{"tick", tick - 1},
                      {"micros", micros},
                      {"cpu_micros", micros_of(thread_cpu_time() - cpu_start)}});
        if (took > std::chrono::milliseconds(50))
          control->slow_ticks.fetch_add(1, std::memory_order_relaxed);
      }
      control->ticks.store(tick, std::memory_order_relaxed);
      continue;
    }
    const auto wait = std::min<Clock::duration>(due.wait.to_chrono(), kIdleSleep);
    if (wait > Clock::duration::zero()) clock.sleep(wait);
  }
}

}  // namespace orrvik_server::sim
