// The interval arithmetic of density programs, which bounds a program over a box
// (density_bound.cpp) and decides the choices of a tile before it is evaluated
// (density_prune.cpp). Internal to the density files.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "core/detgen/density.h"
#include "core/detgen/map.h"
#include "core/phys/body.h"

namespace orrvik_core::detgen::density::detail {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Interval arithmetic propagates NaN: a bound that cannot be trusted must not look like a
// decision (the fills read a NaN bound as "evaluate").
inline bool is_nan(float v) {
  return v != v;
}
inline float nan_min(float a, float b) {
  return is_nan(a) || is_nan(b) ? kNaN : (b < a ? b : a);
}
inline float nan_max(float a, float b) {
  return is_nan(a) || is_nan(b) ? kNaN : (a < b ? b : a);
}
inline float min4(float a, float b, float c, float d) {
  return nan_min(nan_min(a, b), nan_min(c, d));
}
inline float max4(float a, float b, float c, float d) {
  return nan_max(nan_max(a, b), nan_max(c, d));
}

/// [l·amplitude, h·amplitude] put in order; a NaN end falls back to l·amplitude.
inline Interval scaled(const Interval& v, float amplitude) {
  const float a = v.low * amplitude;
  const float b = v.high * amplitude;
  const float lo = nan_min(a, b);
  const float hi = nan_max(a, b);
  return {is_nan(lo) ? a : lo, is_nan(hi) ? a : hi};
}

/// The floor of a world coordinate as a map column: saturating, NaN gives 0.
inline std::int32_t column_of(float v) {
  return phys::floor_cell(v);
}

/// The interval stack of a bound: as much of a vector's interface as `Density::bounds` uses.
class BoundStack {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(const Interval& v) { levels_[size_++] = v; }
  void pop_back() { --size_; }
  Interval& back() { return levels_[size_ - 1]; }
  const Interval& operator[](std::size_t i) const { return levels_[i]; }

 private:
  std::array<Interval, kMaxDepth> levels_{};
  std::size_t size_ = 0;
};

/// The bound of a fractal noise over a box, from `cache` when it holds it. `ground_plane`: the
/// noise does not depend on height, so the bound goes to the table the chunks of a column
/// share.
Interval cached_fractal_bounds(BoundsCache* cache, bool ground_plane, std::uint64_t seed,
                               const NoiseParams& params, float x0, float x1, float y0, float y1,
                               float z0, float z1);

/// The box a bound spans along x, y and z.
struct Box {
  Interval x;
  Interval y;
  Interval z;
};

/// Bounds operations `ops` over `box` by interval arithmetic on `stack` (noise bounds
/// looked up in `cache` when given), calling `visit(i, stack)` before operation i takes its
/// operands: the intervals of every operand on the stack. With `anywhere`, a 3D noise takes
/// the bound of its values anywhere, which costs no lattice work. False when an operation
/// finds too few values (never for a compiled program).
template <class Visit>
bool bound_pass(std::span<const Op> ops, std::span<const PlanEntry> plan, std::uint64_t seed,
                const Box& box, BoundsCache* cache, BoundStack& stack, Visit&& visit,
                bool anywhere = false) {
  // A repeated noise has the bound its first occurrence found (the first few memo slots).
  constexpr std::size_t kSlots = 16;
  std::array<Interval, kSlots> kept;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (stack.size() < pops) return false;
    visit(i, stack);
    const PlanEntry& p = plan[i];
    if (p.action == PlanEntry::Action::Reuse && p.slot < kSlots) {
      stack.push_back(kept[p.slot]);
      continue;
    }
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Op::Const>) {
            stack.push_back({k.value, k.value});
          } else if constexpr (std::is_same_v<K, Op::Coord>) {
            stack.push_back(k.axis == 0 ? box.x : (k.axis == 1 ? box.y : box.z));
          } else if constexpr (std::is_same_v<K, Op::Noise>) {
            const auto& s = k.stretch;
            // A NaN box has no lattice cells to bound: each octave takes its whole range. Every
            // chunk asks for that one, so it lives with the bounds the chunks share.
            const Interval v =
                anywhere
                    ? cached_fractal_bounds(cache, true, seed ^ k.stream, k.params, kNaN, kNaN,
                                            kNaN, kNaN, kNaN, kNaN)
                    : cached_fractal_bounds(cache, false, seed ^ k.stream, k.params,
                                            box.x.low / s[0], box.x.high / s[0], box.y.low / s[1],
                                            box.y.high / s[1], box.z.low / s[2], box.z.high / s[2]);
            stack.push_back(scaled(v, k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Noise2>) {
            const Interval v =
                cached_fractal_bounds(cache, true, seed ^ k.stream, k.params, box.x.low, box.x.high,
                                      0.0f, 0.0f, box.z.low, box.z.high);
            stack.push_back(scaled(v, k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Contour>) {
            stack.push_back({k.is_signed ? -kContourCap : 0.0f, kContourCap});
          } else if constexpr (std::is_same_v<K, Op::Map>) {
            stack.push_back(k.map->range_over(column_of(box.x.low), column_of(box.x.high),
                                              column_of(box.z.low), column_of(box.z.high)));
          } else if constexpr (std::is_same_v<K, Op::Abs>) {
            Interval& v = stack.back();
            const float al = std::fabs(v.low);
            const float ah = std::fabs(v.high);
            const float low = (v.low <= 0.0f && v.high >= 0.0f) ? 0.0f : nan_min(al, ah);
            v = {is_nan(v.low) || is_nan(v.high) ? kNaN : low, nan_max(al, ah)};
          } else if constexpr (std::is_same_v<K, Op::Clamp>) {
            Interval& v = stack.back();
            v = {nan_min(k.high, nan_max(k.low, v.low)), nan_min(k.high, nan_max(k.low, v.high))};
          } else {
            const Interval b = stack.back();
            stack.pop_back();
            Interval& a = stack.back();
            if constexpr (std::is_same_v<K, Op::Add>) {
              a = {a.low + b.low, a.high + b.high};
            } else if constexpr (std::is_same_v<K, Op::Sub>) {
              a = {a.low - b.high, a.high - b.low};
            } else if constexpr (std::is_same_v<K, Op::Mul>) {
              const float p[4] = {a.low * b.low, a.low * b.high, a.high * b.low, a.high * b.high};
              a = {min4(p[0], p[1], p[2], p[3]), max4(p[0], p[1], p[2], p[3])};
            } else if constexpr (std::is_same_v<K, Op::Div>) {
              if (b.low <= 0.0f && b.high >= 0.0f) {
                a = {-kInf, kInf};
              } else {
                const float rl = 1.0f / b.low;
                const float rh = 1.0f / b.high;
                const float p[4] = {a.low * rl, a.low * rh, a.high * rl, a.high * rh};
                a = {min4(p[0], p[1], p[2], p[3]), max4(p[0], p[1], p[2], p[3])};
              }
            } else if constexpr (std::is_same_v<K, Op::Min>) {
              a = {nan_min(a.low, b.low), nan_min(a.high, b.high)};
            } else {
              static_assert(std::is_same_v<K, Op::Max>);
              a = {nan_max(a.low, b.low), nan_max(a.high, b.high)};
            }
          }
        },
        op.kind);
    if (p.action == PlanEntry::Action::Keep && p.slot < kSlots) kept[p.slot] = stack.back();
  }
  return true;
}

}  // namespace orrvik_core::detgen::density::detail
