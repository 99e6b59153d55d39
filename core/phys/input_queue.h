// Per-player queue of numbered movement inputs: hands the simulation exactly one intent
// per tick, applying each input in the tick whose number it carries.
#pragma once

#include <cstdint>
#include <map>

#include "core/phys/body.h"

namespace orrvik_core::phys {

class InputQueue {
 public:
  /// Inputs may be numbered at most this far above the last taken tick.
  static constexpr std::uint64_t kMaxAhead = 64;
  /// Ticks an input keeps being applied without a newer one; the next tick rests.
  static constexpr std::uint64_t kHoldTicks = 10;

  /// An empty queue for a player admitted at tick `now`: the first input accepted is
  /// numbered above it.
  explicit InputQueue(std::uint64_t now) : taken_(now), last_input_(now) {}

  /// Queues `intent` for tick `seq`. False (and nothing changes) when `seq` is not above
  /// the last taken tick, more than 64 above it, or already pending.
  bool offer(std::uint64_t seq, const Intent& intent);

  /// The intent to apply in tick `step`: consumes every pending input numbered up to
  /// `step` (the highest wins). Without input for more than 10 ticks, the resting intent.
  /// Called once per tick with increasing `step`.
  Intent take(std::uint64_t step);

  /// The inputs waiting for their tick.
  const std::map<std::uint64_t, Intent>& pending() const { return pending_; }
  /// The tick of the last `take`.
  std::uint64_t taken() const { return taken_; }
  /// The tick at which an input last became current.
  std::uint64_t last_input() const { return last_input_; }

 private:
  std::map<std::uint64_t, Intent> pending_;  // by tick number, at most kMaxAhead entries
  std::uint64_t taken_;                      // tick of the last take
  std::uint64_t last_input_;                 // tick at which an input last became current
  Intent current_{};                         // handed out while no newer input is due
};

}  // namespace orrvik_core::phys
