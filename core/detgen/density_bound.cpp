// The interval bound of a density program over a grid's box, and the cache of noise bounds
// that the chunks of a column share.
#include "core/detgen/density_bound.h"

#include <cmath>
#include <vector>

#include "core/base/fnv.h"

namespace orrvik_core::detgen::density {

namespace detail {

// Turns a density program and a grid into one interval meant to hold the program's values there.
// `Density::bounds` makes a box from the grid's first and last samples, has `bound_pass` run the
// operations on an interval stack, then widens what is left on top. During that pass each noise
// bound not reused from a memo slot comes through `cached_fractal_bounds`, which keeps results in
// a set-associative table inside the caller's cache.
Interval cached_fractal_bounds(BoundsCache* cache, bool ground_plane, std::uint64_t seed,
                               const NoiseParams& params, float x0, float x1, float y0, float y1,
                               float z0, float z1) {
  if (cache == nullptr) return noise::fractal_3d_bounds(seed, params, x0, x1, y0, y1, z0, z1);
  // Floats are keyed by bit pattern, so the all-NaN box that `bound_pass` asks for with `anywhere`
  // can match itself.
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const std::array<std::uint32_t, 12> key{static_cast<std::uint32_t>(seed),
                                          static_cast<std::uint32_t>(seed >> 32),
                                          params.octaves,
                                          bits(params.frequency),
                                          bits(params.lacunarity),
                                          bits(params.gain),
                                          bits(x0),
                                          bits(x1),
                                          bits(y0),
                                          bits(y1),
                                          bits(z0),
                                          bits(z1)};
  // FNV-1a over the key's words picks the set.
  std::uint64_t h = kFnvBasis;
  for (const std::uint32_t w : key) h = fnv_mix(h, w);
  // Bounds of single chunks have their own table and cannot push out the ones a column shares.
  std::vector<BoundsCache::Entry>& table = ground_plane ? cache->entries : cache->chunk_entries;
  if (table.empty()) {
    table.resize(ground_plane ? BoundsCache::kEntries : BoundsCache::kChunkEntries);
  }
  const std::size_t sets = table.size() / BoundsCache::kWays;
  // The mask picks a set correctly only while the number of sets is a power of two.
  BoundsCache::Entry* set = table.data() + ((h ^ (h >> 32)) & (sets - 1)) * BoundsCache::kWays;
  // A stamp of 0 marks an empty slot, so a wrapped clock skips it.
  if (++cache->clock == 0) cache->clock = 1;
  BoundsCache::Entry* oldest = set;
  for (std::size_t way = 0; way < BoundsCache::kWays; ++way) {
    BoundsCache::Entry& slot = set[way];
    if (slot.used != 0 && slot.key == key) {
      slot.used = cache->clock;
      return slot.value;
    }
    // Empty slots, stamped 0, are older than any entry and fill before one is replaced.
    if (slot.used < oldest->used) oldest = &slot;
  }
  const Interval value = noise::fractal_3d_bounds(seed, params, x0, x1, y0, y1, z0, z1);
  *oldest = {key, value, cache->clock};
  return value;
}

}  // namespace detail

using namespace detail;

namespace {

/// One axis of the box a grid's samples span.
Interval axis_box(std::uint64_t n, float origin, float step) {
  // With n = 5, origin 10 and step 2 the end is 18; a negative step puts it below the origin,
  // hence the ordering that follows.
  const float end = static_cast<float>(n == 0 ? 0 : n - 1) * step + origin;
  const float lo = nan_min(origin, end);
  const float hi = nan_max(origin, end);
  return {is_nan(lo) ? origin : lo, is_nan(hi) ? origin : hi};
}

}  // namespace

Interval Density::bounds(std::uint64_t seed, const Grid3& grid, BoundsCache* cache) const {
  const Interval bx = axis_box(grid.nx, grid.origin_x, grid.step);
  const Interval by = axis_box(grid.ny, grid.origin_y, grid.step);
  const Interval bz = axis_box(grid.nz, grid.origin_z, grid.step);
  // At most `kMaxDepth` levels (compile checked it): a fixed array, not an allocation per
  // bound.
  BoundStack stack;
  if (!bound_pass(ops_, plan_, seed, {bx, by, bz}, cache, stack,
                  [](std::size_t, const BoundStack&) {})) {
    return {-kInf, kInf};
  }
  if (stack.empty()) return {-kInf, kInf};
  const Interval top = stack.back();
  float largest = nan_max(std::fabs(top.low), std::fabs(top.high));
  // When just the high end is NaN, the margin comes from the low end, which stays usable.
  if (is_nan(largest)) largest = std::fabs(top.low);
  // The floor term adds to the margin even when both ends are 0.
  const float margin = largest * kMarginFactor + kMarginFloor;
  return {top.low - margin, top.high + margin};
}

}  // namespace orrvik_core::detgen::density
