// Through which faces of a block light can pass: a 6-bit face mask, bit 0 −x, 1 +x, 2 −y,
// 3 +y, 4 −z, 5 +z. Chunk palettes cache it per entry.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "core/world/block.h"

namespace orrvik_core::light {

/// Every face open (an empty block).
inline constexpr std::uint8_t kAllFaces = 63;

/// The nine cells on each face of a block, as cell masks, in face bit order.
inline constexpr std::uint32_t kFaceCells[6] = {
    0x1249249,  // −x: cells 0, 3, 6, …, 24
    0x4924924,  // +x: cells 2, 5, 8, …, 26
    0x01C0E07,  // −y: cells 0–2, 9–11, 18–20
    0x70381C0,  // +y: cells 6–8, 15–17, 24–26
    0x00001FF,  // −z: cells 0–8
    0x7FC0000,  // +z: cells 18–26
};

/// Faces that have at least one cell outside `filled`.
constexpr std::uint8_t open_faces(std::uint32_t filled) {
  std::uint8_t mask = 0;
  for (std::uint8_t face = 0; face < 6; ++face) {
    mask |= static_cast<std::uint8_t>(static_cast<unsigned>((kFaceCells[face] & ~filled) != 0)
                                      << face);
  }
  return mask;
}

/// The face mask of a mixed block: open on a face where one of the face's cells is air.
std::uint8_t mixed_permeability(std::span<const MaterialId, kCellsPerBlock> cells);

/// The face mask of a block: a whole block is open (63) only when it is air; a partial block
/// of a material is open on a face where one of the face's nine cells is outside its mask; a
/// mixed block is open on a face where one of the face's cells is air. Inline: chunk decoding
/// takes it for every palette entry, and the whole and partial answers are a few operations.
inline std::uint8_t permeability(const BlockView& view) {
  if (const auto* f = std::get_if<BlockView::Full>(&view.kind)) {
    return f->material == material::kAir ? kAllFaces : 0;
  }
  if (const auto* p = std::get_if<BlockView::Partial>(&view.kind)) {
    return p->material == material::kAir ? kAllFaces : open_faces(p->mask);
  }
  return mixed_permeability(std::get<BlockView::Mixed>(view.kind).cells);
}

}  // namespace orrvik_core::light
