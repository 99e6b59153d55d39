// Forcing script-supplied numbers into range: shared by the sanitisers of the
// particle, sound, atmosphere and lightning records. Nothing here allocates.
#pragma once

#include <cmath>
#include <optional>

namespace orrvik_core::sanitise {

/// `v` clamped to lo..hi when finite (a value below lo becomes lo, above hi becomes hi),
/// `substitute` when NaN or infinite. -0 is kept as it is (it is not below 0).
template <class F>
constexpr F clamp(F v, F lo, F hi, F substitute) {
  if (!std::isfinite(v)) return substitute;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

/// Every element of a fixed array clamped as by `clamp`.
template <class Array, class F>
constexpr void clamp_each(Array& values, F lo, F hi, F substitute) {
  for (auto& v : values) v = clamp(v, lo, hi, substitute);
}

/// A present finite value clamped to lo..hi; a present NaN or infinity becomes absent.
template <class F>
constexpr std::optional<F> clamp_optional(std::optional<F> v, F lo, F hi) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return clamp(*v, lo, hi, *v);
}

/// Each coordinate that is not finite becomes 0; finite ones stay as they are.
template <class Array>
constexpr void zero_non_finite(Array& coords) {
  for (auto& c : coords) {
    if (!std::isfinite(c)) c = 0;
  }
}

/// True when lo <= v <= hi; false for NaN, and so for any non-finite v when the bounds are finite.
template <class F>
constexpr bool within(F v, F lo, F hi) {
  return v >= lo && v <= hi;
}

}  // namespace orrvik_core::sanitise
