// Digging: a dig takes ticks that follow from the material's dig time and the tool's
// rate; its cells come loose spread evenly over them, in a seeded order that starts on
// the digger's side, and loose cells pay drops counted per whole block.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/world/coords.h"
#include "core/inventory/stack.h"
#include "core/world/material.h"

namespace orrvik_core::dig {

/// Simulation ticks per second.
inline constexpr float kTicksPerSecond = 20.0f;

/// Dig modes: the tool's brush, or the whole block.
inline constexpr std::uint8_t kModeBlock = 0;
inline constexpr std::uint8_t kModeSubnode = 1;
inline constexpr std::uint8_t kModeWhole = 2;

/// A material's resistance to digging, as block registration gives it.
struct Resistance {
  float hardness = 0.75f;  // seconds of digging a whole block at rate 1
  float dominance = 1.0f;  // weight of the material's cells in a mixed block

  bool operator==(const Resistance&) const = default;
};

/// Ticks a dig of `time` seconds takes at `rate`: ceil(time × 20 / rate), at least 1;
/// 1 when that is not finite.
std::uint32_t ticks_for(float time, float rate);

/// One player's dig in progress.
struct Dig {
  SubNodePos target;               // the cell aimed at
  std::uint32_t ticks_done = 0;    // ticks advanced since the start or the last reset
  std::uint32_t loosened = 0;      // cells loosened so far
  std::uint32_t total = 0;         // cells the dig loosens; 0 until the first advance
  std::uint32_t ticks_needed = 1;  // ticks the whole dig takes, recomputed every advance
  std::uint8_t mode = kModeBlock;  // kModeBlock, kModeSubnode or kModeWhole

  /// Advances one tick of digging `cells` cells whose material takes `time` seconds at
  /// `rate`; returns the cells that come loose this tick.
  std::uint32_t advance(std::uint32_t cells, float time, float rate);
  /// Aims the dig at `target` in `mode`; true when progress was lost.
  bool retarget(SubNodePos target, std::uint8_t mode);
};

/// The order in which a dug block's cells come loose: a shuffle seeded by (`seed`,
/// `block`), then stably sorted so that the layers nearest `toward` (the direction from
/// the block's centre to the digger) come first.
std::array<std::uint8_t, 27> crumble_order(std::uint64_t seed, std::array<std::int32_t, 3> block,
                                           std::array<double, 3> toward);

namespace drops {

/// A drop rule: units of a material paid per whole block dug.
using Rule = std::pair<MaterialId, std::uint32_t>;

/// A player's drop accounting for the dig under way.
struct Yield {
  std::optional<std::vector<Rule>> drops;     // a dig hook's override for this dig
  std::map<MaterialId, std::uint32_t> carry;  // 27ths of a unit not yet paid, per material

  /// The stacks `cells` dug cells of `material` pay under the override, else `rules`, else
  /// the material itself one unit per cell; fractions carry over to later calls.
  std::vector<inventory::Stack> earn(MaterialId material, std::uint32_t cells,
                                     std::optional<std::span<const Rule>> rules);
};

}  // namespace drops
}  // namespace orrvik_core::dig
