// Placing rules: which cells of which block receive what a player holds, how cut shapes
// face the player, what is refused (with the words the player is told), and the block
// edits that carry out a placement.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/world/coords.h"
#include "core/inventory/stack.h"
#include "core/world/material.h"
#include "core/phys/body.h"
#include "core/world/records.h"

namespace orrvik_core::place {

using proto::Edit;

/// A planned placement.
struct Placement {
  BlockPos block;           // the block that receives material (holds the target cell)
  std::uint32_t cells = 0;  // cells of that block to fill
  std::uint32_t units = 0;  // units the placement uses, one per cell
  bool operator==(const Placement&) const = default;
};

namespace refusal {
/// Nothing of that is carried, or too little for a shape that goes down whole.
struct NotCarried {
  std::string message() const { return "you are not carrying any of that"; }
};
/// The cells are already filled.
struct Occupied {
  std::string message() const { return "there is already something there"; }
};
/// A body stands in a planned cell.
struct BodyInTheWay {
  std::string message() const { return "someone is standing there"; }
};
/// A one-piece item cannot be placed in part (checked by the placing phase).
struct WholeOnly {
  std::string message() const { return "that is one piece; it goes down whole or not at all"; }
};
/// The ground is not flat (checked by the placing phase).
struct NotFlat {
  std::string message() const { return "this is not flat ground"; }
};
}  // namespace refusal

/// Why a placement was refused; the display text is what the player is told.
struct Refusal : ErrorOf<refusal::NotCarried, refusal::Occupied, refusal::BodyInTheWay,
                         refusal::WholeOnly, refusal::NotFlat> {
  using ErrorOf::ErrorOf;
};

/// The normal of the aimed block face as (x, y, z); all zero when none was aimed at.
using Face = std::array<std::int8_t, 3>;
/// Horizontal offset (dx, dz) from the block's centre towards the placer.
using Toward = std::array<float, 2>;

/// A standing body's box: its `Aabb` in cells relative to the first cell of `chunk` (48
/// cells per chunk axis), as body physics keeps it.
struct BodyBox {
  ChunkPos chunk;  // the chunk the box is relative to
  phys::Aabb box;  // min and max corners, cells
};

/// Plans placing `carried` units at `target`: a given `shape` (masked to 27 cells) whole,
/// the single target cell, or else the free cells of the block in fill order.
/// Refusals: refusal::NotCarried (nothing carried, or fewer units than the shape's cells),
/// refusal::Occupied (filling a block without a free cell).
[[nodiscard]] std::expected<Placement, Refusal> plan(SubNodePos target, std::uint32_t carried,
                                                     std::optional<std::uint32_t> shape,
                                                     bool single, std::uint32_t occupied);
/// Plans placing a cut shape of several materials whole. Refusal: refusal::NotCarried (an
/// all-air shape, or fewer units than its cells).
[[nodiscard]] std::expected<Placement, Refusal> plan_cut(SubNodePos target, std::uint32_t carried,
                                                         const CellMaterials& cells);
/// The first `keep` cells of `mask` (masked to 27 cells) in fill order.
std::uint32_t trim(std::uint32_t mask, std::uint32_t keep);
/// `mask` turned to face the placer, and tilted onto its side for a side face.
std::uint32_t oriented(std::uint32_t mask, Face face, Toward toward);
/// The same orientation applied to per-cell materials.
CellMaterials oriented_cells(const CellMaterials& cells, Face face, Toward toward);
/// The edits that fill `cells` of `block` with `material`, given the block's `existing`
/// filled cells; `merge` when every filled cell already holds `material`.
/// Refusal: refusal::Occupied when a cell to fill is already filled (no edit replaces a cell).
[[nodiscard]] std::expected<std::vector<Edit>, Refusal> writes(BlockPos block, std::uint32_t cells,
                                                               MaterialId material,
                                                               std::uint32_t existing, bool merge);
/// The edits that place a cut shape of several materials into a block whose cells hold
/// `current`, one list per material in ascending material order.
/// Refusal: refusal::Occupied when a cell of the shape is already filled.
[[nodiscard]] std::expected<std::vector<std::pair<MaterialId, std::vector<Edit>>>, Refusal>
cut_writes(BlockPos block, const CellMaterials& cells, const CellMaterials& current);
/// True when a cell of the placement lies inside one of the body boxes.
bool blocks_a_body(const Placement& placement, std::span<const BodyBox> bodies);

}  // namespace orrvik_core::place
