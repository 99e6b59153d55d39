// A chunk's block light: one 16-bit word per block, held as one shared word while the chunk
// is evenly lit and as a full array from the first differing write on.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/world/coords.h"

namespace orrvik_core::light {

/// A light word: four 4-bit levels, sun in bits 12–15, red 8–11, green 4–7, blue 0–3.
using Light = std::uint16_t;

namespace layer {

/// The light of one chunk's 4096 blocks, indexed x + 16·y + 256·z by local coordinates.
class LightLayer {
 public:
  /// Every block has `word`.
  struct Uniform {
    Light word = 0;
    bool operator==(const Uniform&) const = default;
  };
  /// One word per block. It may hold 4096 equal words: writes never collapse it.
  struct Full {
    std::vector<Light> words;  // exactly kChunkBlocks, block index order
    bool operator==(const Full&) const = default;
  };
  using Kind = std::variant<Uniform, Full>;

  /// A dark chunk (Uniform 0).
  LightLayer() : kind_(Uniform{0}) {}
  explicit LightLayer(Uniform u) : kind_(u) {}
  /// A layer of `f.words`, which holds exactly kChunkBlocks words.
  explicit LightLayer(Full f) : kind_(std::move(f)) {}

  /// The layer's form, for readers that walk it whole.
  const Kind& kind() const { return kind_; }
  bool is_uniform() const { return std::holds_alternative<Uniform>(kind_); }

  /// The word of the block with local index `index` (below 4096).
  Light at(std::uint32_t index) const {
    if (const auto* u = std::get_if<Uniform>(&kind_)) return u->word;
    return std::get<Full>(kind_).words[index];
  }
  /// The word of the local block (x, y, z), each 0 to 15.
  Light get(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return at(local_block_index(x, y, z));
  }

  /// Writes the word of the block with local index `index` (below 4096). A uniform layer
  /// stays uniform when the word equals its own; otherwise it becomes a full array first.
  void set_at(std::uint32_t index, Light word);
  /// Writes the word of the local block (x, y, z), each 0 to 15.
  void set(std::uint32_t x, std::uint32_t y, std::uint32_t z, Light word) {
    set_at(local_block_index(x, y, z), word);
  }
  /// The 4096 words for reads and writes in place, the layer made a full array first.
  std::span<Light, kChunkBlocks> full_words();

  bool operator==(const LightLayer&) const = default;

 private:
  Kind kind_;
};

}  // namespace layer

using layer::LightLayer;

}  // namespace orrvik_core::light
