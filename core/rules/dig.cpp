/*
 * Turns a player's digging into elapsed ticks, loosened cells and drops. `advance` counts how many
 * cells come loose on a tick, `crumble_order` says which cells go first, and `earn` turns a count
 * into stacks; none of them calls another, so the caller joins them. Progress lives in `Dig` until
 * `retarget` clears it, while unpaid fractions live in `Yield`.
 */
#include "core/rules/dig.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/rng.h"

namespace orrvik_core::dig {
namespace {

constexpr std::uint32_t kMaxUnits = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint32_t ticks_for(float time, float rate) {
  const float q = time * kTicksPerSecond / rate;
  // A rate of 0 gives infinity or NaN, caught here before the integer cast.
  if (!std::isfinite(q) || q <= 1.0f) return 1;
  const float up = std::ceil(q);
  // Saturate at the largest i32: 2^31 is the first float past it.
  const std::int32_t ticks = up >= 2147483648.0f ? std::numeric_limits<std::int32_t>::max()
                                                 : static_cast<std::int32_t>(up);
  return static_cast<std::uint32_t>(std::max(ticks, 1));
}

std::uint32_t Dig::advance(std::uint32_t cells, float time, float rate) {
  if (cells == 0) {
    ticks_needed = ticks_for(time, rate);
    return 0;
  }
  // Fixed by the first call with cells, so a later, smaller `cells` does not shift the shares
  // already given out.
  if (total == 0) total = cells;
  // A block brush digging part of a block takes that share of the block's time.
  const float scaled = mode == kModeBlock ? time * (static_cast<float>(total) / 27.0f) : time;
  ticks_needed = ticks_for(scaled, rate);
  if (loosened >= total) return 0;
  if (ticks_done < ticks_needed) ++ticks_done;
  // Working from the running total leaves no rounding drift: 27 cells over 15 ticks give 1 due,
  // then 3, so 1 and 2 come loose. The last tick is due everything.
  const std::uint64_t due = ticks_done < ticks_needed
                                ? std::uint64_t{total} * ticks_done / ticks_needed
                                : std::uint64_t{total};
  // `due` can drop below `loosened` when a slower rate raises `ticks_needed` midway; the unsigned
  // difference would wrap.
  const std::uint64_t n =
      std::min<std::uint64_t>(due > loosened ? due - loosened : 0, total - loosened);
  loosened += static_cast<std::uint32_t>(n);
  return static_cast<std::uint32_t>(n);
}

bool Dig::retarget(SubNodePos new_target, std::uint8_t new_mode) {
  if (new_target == target && new_mode == mode) return false;
  if (mode == kModeWhole && new_target.block() == target.block()) return false;
  // Ticks are tested, not cells, because early ticks may loosen nothing.
  const bool lost = ticks_done != 0;
  target = new_target;
  mode = new_mode;
  ticks_done = 0;
  loosened = 0;
  total = 0;
  return lost;
}

std::array<std::uint8_t, 27> crumble_order(std::uint64_t seed, std::array<std::int32_t, 3> block,
                                           std::array<double, 3> toward) {
  std::array<std::uint8_t, 27> order{};
  for (std::uint8_t i = 0; i < 27; ++i) order[i] = i;
  // The stream is keyed by seed and block position, so the same block shuffles the same way again.
  detgen::StreamRng rng(seed, block[0], block[1], block[2], detgen::labels::kDigCrumble);
  for (std::size_t k = 26; k >= 1; --k) {
    const auto j = static_cast<std::size_t>(rng.below(k + 1));
    std::swap(order[k], order[j]);
  }
  // The axis pointing most towards the digger; ties go to y, then x.
  const double ax = std::fabs(toward[0]), ay = std::fabs(toward[1]), az = std::fabs(toward[2]);
  const std::size_t axis = az > std::max(ax, ay) ? 2 : ax > ay ? 0 : 1;
  const bool positive = toward[axis] >= 0;
  // Key 0 is the layer nearest the digger: towards positive y, cells at y = 2 get 0.
  auto key = [&](std::uint8_t i) {
    const CellOffset o = cell_offset(i);
    const std::int32_t c = axis == 0 ? o.x : axis == 1 ? o.y : o.z;
    return positive ? 2 - c : c;
  };
  // A stable pass per layer keeps the shuffled order within each layer.
  std::array<std::uint8_t, 27> layered{};
  std::size_t n = 0;
  for (std::int32_t layer = 0; layer < 3; ++layer) {
    for (const std::uint8_t i : order) {
      if (key(i) == layer) layered[n++] = i;
    }
  }
  return layered;
}

namespace drops {

std::vector<inventory::Stack> Yield::earn(MaterialId material, std::uint32_t cells,
                                          std::optional<std::span<const Rule>> rules) {
  std::optional<std::span<const Rule>> list = rules;
  // An empty override still counts as a list, so it pays nothing rather than falling back to the
  // material.
  if (drops) list = std::span<const Rule>(*drops);
  std::vector<inventory::Stack> out;
  if (!list) {
    if (cells != 0 && material != material::kAir)
      out.push_back(inventory::Stack::of(material, cells));
    return out;
  }
  std::map<MaterialId, std::uint32_t> totals;
  for (const auto& [m, per_block] : *list) {
    std::uint32_t& carried = carry[m];
    // At 1 unit per block, 20 cells pay 0 and carry 20; 10 more make 30, paying 1 and carrying 3.
    const std::uint64_t c = std::uint64_t{cells} * per_block + carried;
    carried = static_cast<std::uint32_t>(c % 27);
    const std::uint64_t pay = std::min<std::uint64_t>(c / 27, kMaxUnits);
    // Rules repeating a material add up into one stack, capped instead of wrapping.
    std::uint32_t& total = totals[m];
    total =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{total} + pay, kMaxUnits));
  }
  for (const auto& [m, units] : totals) {
    if (units > 0 && m != material::kAir) out.push_back(inventory::Stack::of(m, units));
  }
  return out;
}

}  // namespace drops
}  // namespace orrvik_core::dig
