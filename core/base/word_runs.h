// Run-length form shared by the per-block word payloads (fluid and light): each run is its
// length then its word, both u16 little-endian, runs following the block index order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/little_endian.h"

namespace orrvik_core::word_runs {

/// Appends `v` as two bytes, low byte first.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  append_le(out, v);
}

/// The u16 in the first two bytes of `b` (low byte first); `b` holds at least two bytes.
inline std::uint16_t get_u16(std::span<const std::uint8_t> b) {
  return load_le<std::uint16_t>(b);
}

/// Appends one run per maximal stretch of equal words (at most 65,535 words in all).
inline void append(std::vector<std::uint8_t>& out, std::span<const std::uint16_t> words) {
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = start + 1;
    while (end < words.size() && words[end] == words[start]) ++end;
    put_u16(out, static_cast<std::uint16_t>(end - start));
    put_u16(out, words[start]);
    start = end;
  }
}

}  // namespace orrvik_core::word_runs
