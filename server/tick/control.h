// The simulation's control block: flags other threads steer the simulation with (stop,
// pause, save), the loop's counters and tick durations, and the tick statistics, shared
// between the engine handle, the remote console and the simulation thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/poisonable.h"
#include "server/tick/phases.h"

namespace orrvik_server::sim {

/// The most tick durations `ControlInner::tick_micros` keeps.
inline constexpr std::size_t kMaxTickMicros = 100'000;

struct ControlInner {
  // Flags written by other threads, read by the loop and the save phase.
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> save_requested{false};
  /// Set before `stop` by a deliberate request (the remote console's `stop`, the handle's
  /// `shutdown`), never by a fault: the handle and the `server` program tell a requested
  /// stop from the engine ending on its own by it.
  std::atomic<bool> stop_asked{false};
  /// Set by the simulation thread as it ends when a fault struck it or its stop sequence
  /// could not save everything; the handle's `shutdown` then answers false.
  std::atomic<bool> ended_unclean{false};
  /// The stop request the engine's script VMs are made with (Settings::stop_scripts):
  /// raised before `stop` by every stop, it ends the running script entries at their next
  /// hook or charge, so that no mod holds the tick; the simulation lowers it for its stop
  /// sequence, whose hooks run whole unless a second stop signal raises it again. Set once
  /// at start, before any thread sees the block.
  std::shared_ptr<std::atomic<bool>> stop_scripts = std::make_shared<std::atomic<bool>>(false);

  // The loop's counters (single writer: the simulation thread).
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> dropped_ticks{0};
  std::atomic<std::uint64_t> worst_tick_micros{0};
  std::atomic<std::uint64_t> slow_ticks{0};
  /// Tick durations in microseconds, in run order, at most kMaxTickMicros.
  orrvik_core::Poisonable<std::vector<std::uint32_t>> tick_micros;

  // Tick statistics.
  orrvik_core::Poisonable<PhaseLedger> phase_ledger;  // every tick since start
  std::atomic<std::uint64_t> slowest_report_micros{0};
  orrvik_core::Poisonable<std::string> slowest_report;
  std::atomic<std::uint64_t> dirty_chunks{0};
  std::atomic<std::uint64_t> summary_rows{0};
  std::atomic<std::uint64_t> chunks_lit{0};
  std::atomic<std::uint64_t> light_layers{0};
  std::atomic<std::uint64_t> unloaded_chunks{0};
  std::atomic<std::uint64_t> resident_chunks{0};
  std::atomic<std::uint64_t> generated_back{0};
};

/// A shared handle to one control block; copies share it.
class Control {
 public:
  /// A new block: counters 0, flags false, lists empty.
  Control() : inner_(std::make_shared<ControlInner>()) {}

  ControlInner& operator*() const { return *inner_; }
  ControlInner* operator->() const { return inner_.get(); }

  /// Folds one tick into the ledger; skipped when the ledger's lock is poisoned.
  void note_phases(const Phases& tick) const;
  /// A copy of the ledger; empty when its lock is poisoned.
  PhaseLedger phase_ledger() const;
  /// Keeps `text` as the slowest report when `micros` beats the slowest so far (the old
  /// text stays when its lock is poisoned, while the new figure stands).
  void note_tick_phases(std::uint64_t micros, const std::string& text) const;
  /// Appends one tick's duration (saturated to u32) while fewer than kMaxTickMicros
  /// are kept; a poisoned list skips it.
  void note_tick_micros(std::uint64_t micros) const;

 private:
  std::shared_ptr<ControlInner> inner_;
};

}  // namespace orrvik_server::sim
