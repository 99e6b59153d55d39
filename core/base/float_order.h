// The IEEE total order of 32-bit floats, and a stable sort of records by a float key in
// that order (equal keys keep their order).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orrvik_core {

/// `v` as a signed integer that orders like the IEEE total order: −NaN first, then −∞ …
/// −0, +0 … +∞, +NaN.
inline std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

/// Sorts `items` by `key_of(item)` in the total order; items of equal keys keep their
/// order. (Done with a position tie-break: std::stable_sort's buffer is deprecated under
/// one of our compilers.)
template <class T, class KeyOf>
void sort_by_total_order(std::vector<T>& items, KeyOf key_of) {
  std::vector<std::pair<std::int32_t, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    order.emplace_back(total_order_key(key_of(items[i])), i);
  }
  std::sort(order.begin(), order.end());
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& entry : order) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

}  // namespace orrvik_core
