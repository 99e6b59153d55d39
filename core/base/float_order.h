// The IEEE total order of 32-bit floats, and a stable sort of records by a float key in
// that order (equal keys keep their order).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "core/base/stable_sort.h"

namespace orrvik_core {

/// `v` as a signed integer that orders like the IEEE total order: −NaN first, then −∞ …
/// −0, +0 … +∞, +NaN.
inline std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

/// Sorts `items` by `key_of(item)` in the total order; items of equal keys keep their
/// order.
template <class T, class KeyOf>
void sort_by_total_order(std::vector<T>& items, KeyOf key_of) {
  stable_sort_by(items, [&](const T& item) { return total_order_key(key_of(item)); });
}

}  // namespace orrvik_core
