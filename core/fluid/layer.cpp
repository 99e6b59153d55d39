/*
 * Builds and edits a chunk's words so that `wet_count` matches the wet words and the array is gone
 * once that count reaches zero.
 */
#include "core/fluid/layer.h"

#include <algorithm>

namespace orrvik_core::fluid::layer {

FluidLayer FluidLayer::from_blocks(std::span<const Fluid> words) {
  const std::size_t n = std::min<std::size_t>(words.size(), kChunkBlocks);
  const auto used = words.first(n);
  const auto wet_count =
      static_cast<std::uint32_t>(std::count_if(used.begin(), used.end(), is_wet));
  FluidLayer layer;
  if (wet_count == 0) return layer;
  Wet w{wet_count, std::vector<Fluid>(kChunkBlocks, 0)};
  std::copy(used.begin(), used.end(), w.words.begin());
  layer.state_ = std::move(w);
  return layer;
}

bool FluidLayer::set(std::uint32_t x, std::uint32_t y, std::uint32_t z, Fluid word) {
  const std::size_t index = local_block_index(x, y, z);
  Wet* w = std::get_if<Wet>(&state_);
  if (w == nullptr) {
    if (!is_wet(word)) return false;
    Wet fresh{1, std::vector<Fluid>(kChunkBlocks, 0)};
    fresh.words[index] = word;
    state_ = std::move(fresh);
    return true;
  }
  Fluid& stored = w->words[index];
  if (stored == word) return false;
  // Only a crossing between wet and dry moves the count; going from 5 to 6 cells leaves it alone.
  if (is_wet(stored) && !is_wet(word)) {
    --w->wet_count;
  } else if (!is_wet(stored) && is_wet(word)) {
    ++w->wet_count;
  }
  stored = word;
  // This destroys the array that `w` and `stored` point into, so it has to follow the last use of
  // both.
  if (w->wet_count == 0) state_ = Dry{};
  return true;
}

}  // namespace orrvik_core::fluid::layer
