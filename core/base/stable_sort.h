// A stable sort of records by a key: equal keys keep their order. Done with a position
// tie-break, since std::stable_sort's buffer is deprecated under one of our compilers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace orrvik_core {

/// Sorts `items` by `key_of(item)` ascending; items of equal keys keep their order.
template <class T, class KeyOf>
void stable_sort_by(std::vector<T>& items, KeyOf key_of) {
  using Key = decltype(key_of(items.front()));
  std::vector<std::pair<Key, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(key_of(items[i]), i);
  std::sort(order.begin(), order.end());
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& entry : order) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

}  // namespace orrvik_core
