// The packing of a chunk's block contents into one-word keys and the width of an index into
// the palette, shared by the chunk's edits, its stored parts and its assembler.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/world/chunk.h"

namespace orrvik_core::chunk_detail {

// The functions are `static`, with internal linkage as they had in chunk.cpp, so that GCC
// weighs inlining them as it did; `#pragma once` keeps a unity batch from seeing them twice.

inline constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};

/// The content packed into one word: tag in bits 48+, material or row slot in 32–47, mask
/// in 0–31. Equal words exactly when the contents are equal. One form for each form of
/// content, then any content.
static inline std::uint64_t key_of(const block::Full& f) {
  return std::uint64_t{f.material} << 32;
}
static inline std::uint64_t key_of(const block::Partial& p) {
  return (std::uint64_t{1} << 48) | (std::uint64_t{p.material} << 32) | p.mask;
}
static inline std::uint64_t key_of(const block::MixedSlot& m) {
  return (std::uint64_t{2} << 48) | (std::uint64_t{m.slot} << 32);
}
static inline std::uint64_t key_of(const BlockContent& content) {
  if (const auto* f = std::get_if<BlockContent::Full>(&content.kind)) return key_of(*f);
  if (const auto* p = std::get_if<BlockContent::Partial>(&content.kind)) return key_of(*p);
  return key_of(std::get<BlockContent::Mixed>(content.kind));
}

/// Bits an index needs to name `live` live entries (0 for one entry or none).
static inline int index_bits_for(std::size_t live) {
  return live <= 1 ? 0 : std::bit_width(live - 1);
}

}  // namespace orrvik_core::chunk_detail
