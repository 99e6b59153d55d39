#include "core/world/permeability.h"

#include <bit>
#include <cstring>

namespace orrvik_core::light {
namespace {

/// Faces that have at least one cell outside `filled`.
std::uint8_t open_faces(std::uint32_t filled) {
  std::uint8_t mask = 0;
  for (std::uint8_t face = 0; face < 6; ++face) {
    if ((kFaceCells[face] & ~filled) != 0) mask |= static_cast<std::uint8_t>(1u << face);
  }
  return mask;
}

}  // namespace

std::uint8_t permeability(const BlockView& view) {
  if (const auto* f = std::get_if<BlockView::Full>(&view.kind)) {
    return f->material == material::kAir ? kAllFaces : 0;
  }
  if (const auto* p = std::get_if<BlockView::Partial>(&view.kind)) {
    return p->material == material::kAir ? kAllFaces : open_faces(p->mask);
  }
  const auto& cells = std::get<BlockView::Mixed>(view.kind).cells;
  std::uint32_t filled = 0;
  // Four cells a word, without a branch per cell (rows mix air and material
  // unpredictably): a lane's top bit is set when the lane is not 0, and one multiplication
  // gathers the four top bits into the word's top four.
  static_assert(std::endian::native == std::endian::little, "cell i + k is lane k");
  constexpr std::uint64_t kLow = 0x7FFF7FFF7FFF7FFFull;
  constexpr std::uint64_t kTop = 0x8000800080008000ull;
  constexpr std::uint64_t kGather = 0x1000200040008000ull;
  std::size_t i = 0;
  for (; i + 4 <= kCellsPerBlock; i += 4) {
    std::uint64_t word;
    std::memcpy(&word, &cells[i], sizeof word);
    const std::uint64_t nonzero = (((word & kLow) + kLow) | word) & kTop;
    filled |= static_cast<std::uint32_t>(((nonzero >> 15) * kGather) >> 60) << i;
  }
  for (; i < kCellsPerBlock; ++i) {
    filled |= static_cast<std::uint32_t>(cells[i] != material::kAir) << i;
  }
  return open_faces(filled);
}

}  // namespace orrvik_core::light
