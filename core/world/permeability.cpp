#include "core/world/permeability.h"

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
  // Without a branch per cell (rows mix air and material unpredictably), and unrolled so
  // that every shift is a constant.
#pragma GCC unroll 27
  for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
    filled |= static_cast<std::uint32_t>(cells[i] != material::kAir) << i;
  }
  return open_faces(filled);
}

}  // namespace orrvik_core::light
