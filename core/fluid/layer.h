// A chunk's fluid: nothing at all while the chunk is dry, else 4096 fluid words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/world/coords.h"
#include "core/fluid/fluid.h"

namespace orrvik_core::fluid::layer {

/// One chunk's fluid words. A chunk without fluid costs no storage: the word array exists
/// only while at least one word is wet, and `wet_count` makes that test constant-time.
class FluidLayer {
 public:
  /// No fluid anywhere in the chunk.
  struct Dry {
    bool operator==(const Dry&) const = default;
  };
  /// Some fluid: the count of wet words (never 0) and the 4096 words by block index.
  struct Wet {
    std::uint32_t wet_count = 0;  // number of wet entries of `words`, at least 1
    std::vector<Fluid> words;     // always kChunkBlocks entries, index x + 16y + 256z
    bool operator==(const Wet&) const = default;
  };

  /// A dry layer.
  FluidLayer() = default;

  /// The layer of `words` in block index order: entries past the 4096th are ignored and
  /// missing ones are dry. With no wet word the result is `Dry`. Words are taken as given;
  /// callers hand in valid words (the payload decoder checks them first).
  static FluidLayer from_blocks(std::span<const Fluid> words);

  /// Writes the word of local block (x, y, z), each 0..15; answers whether the layer
  /// changed. Allocates the array on the first wet word and drops it with the last one.
  bool set(std::uint32_t x, std::uint32_t y, std::uint32_t z, Fluid word);

  /// The word of local block (x, y, z); 0 in a dry layer.
  Fluid get(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return at(local_block_index(x, y, z));
  }
  /// The word at block index `index` (below 4096); 0 in a dry layer.
  Fluid at(std::size_t index) const {
    const Wet* w = wet();
    return w == nullptr ? 0 : w->words[index];
  }

  /// True when no block holds fluid.
  bool is_dry() const { return std::holds_alternative<Dry>(state_); }
  /// The words and their count, or null for a dry layer.
  const Wet* wet() const { return std::get_if<Wet>(&state_); }

  bool operator==(const FluidLayer&) const = default;

 private:
  std::variant<Dry, Wet> state_;
};

}  // namespace orrvik_core::fluid::layer
