/*
 * Holds the writes that turn a uniform layer into a full one.
 */
#include "core/light/layer.h"

namespace orrvik_core::light::layer {

void LightLayer::set_at(std::uint32_t index, Light word) {
  if (const auto* u = std::get_if<Uniform>(&kind_)) {
    if (u->word == word) return;
    // The new vector is complete before the assignment destroys the Uniform that `u` points to.
    kind_ = Full{std::vector<Light>(kChunkBlocks, u->word)};
  }
  std::get<Full>(kind_).words[index] = word;
}

std::span<Light, kChunkBlocks> LightLayer::full_words() {
  if (const auto* u = std::get_if<Uniform>(&kind_)) {
    kind_ = Full{std::vector<Light>(kChunkBlocks, u->word)};
  }
  return std::span<Light, kChunkBlocks>(std::get<Full>(kind_).words.data(), kChunkBlocks);
}

}  // namespace orrvik_core::light::layer
