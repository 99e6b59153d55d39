// Stacks: what a player or entity carries, counted in units of one filled cell (a whole
// block is 27 units), with the cut-shape mask arithmetic, quarter turns, joining and
// parting of stacks, per-cell unit accounting and the canonical listing order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/world/block.h"
#include "core/world/material.h"

namespace orrvik_core::inventory {

/// Units of one whole block.
inline constexpr std::uint32_t kBlockUnits = 27;
/// Pieces a slot holds where a stack limit applies.
inline constexpr std::uint32_t kPiecesPerSlot = 90;
/// Stack limit of a whole-block stack: 90 blocks.
inline constexpr std::uint32_t kWholeStackLimit = kBlockUnits * kPiecesPerSlot;

/// The shape of one piece of a stack: a whole block, or a cut of some of its cells.
/// Stored as the cut mask, 0 standing for a whole block, so that comparing the stored
/// word gives the canonical key order (whole first, then cuts by mask).
class StackShape {
 public:
  constexpr StackShape() = default;
  /// A whole block (27 cells).
  static constexpr StackShape whole() { return StackShape(); }
  /// A cut filling exactly `mask` (never 0 or the full mask when built here).
  static constexpr StackShape cut(std::uint32_t mask) { return StackShape(mask); }

  constexpr bool is_whole() const { return mask_ == 0; }
  /// The cut mask; 0 for a whole block.
  constexpr std::uint32_t cut_mask() const { return mask_; }
  /// The cells one piece fills: the full mask for a whole block.
  constexpr std::uint32_t cells() const { return mask_ == 0 ? kAllCells : mask_; }

  constexpr auto operator<=>(const StackShape&) const = default;

 private:
  constexpr explicit StackShape(std::uint32_t mask) : mask_(mask) {}
  std::uint32_t mask_ = 0;  // cut mask, 0 = whole
};

/// A borrowed description of a stack kind, for asking after stacks without owning one.
struct StackKind {
  StackShape shape;                                     // whole or cut
  const CellMaterials* cells = nullptr;                 // per-cell materials, null when absent
  std::optional<std::span<const std::uint8_t>> detail;  // attached data, absent when none
  MaterialId material = 0;                              // the stack's material
};

/// Why `merge` or `split` refused; callers act on the kind, there is no display text.
struct StackError {
  /// The materials differ (self, other).
  struct Material {
    MaterialId self, other;
  };
  /// The shapes differ (self, other).
  struct Shape {
    StackShape self, other;
  };
  /// The per-cell materials differ.
  struct Cells {};
  /// The attached details differ.
  struct Detail {};
  /// The sum of the units (self, other) does not fit in u32.
  struct Overflow {
    std::uint32_t self, other;
  };
  /// Fewer units held than asked.
  struct Short {
    std::uint32_t asked, held;
  };

  std::variant<Material, Shape, Cells, Detail, Overflow, Short> kind;
};

/// An amount of one material or cut shape, with optional attached data.
/// Invariant wherever a stack is held (slot, cursor, list): `units` >= 1 and `material`
/// not air; when `cells` is present its non-air cells are exactly the shape's cells
/// and `material` is the lowest of them.
struct Stack {
  MaterialId material = 0;  // lowest non-air id among the cells for a per-cell stack
  std::uint32_t units = 0;  // amount in units (filled cells)
  StackShape shape;         // whole block or cut
  /// Per-cell materials, present only when the piece holds two or more non-air
  /// materials. Shared and never written through, so copies stay cheap.
  std::shared_ptr<const CellMaterials> cells;
  std::optional<std::vector<std::uint8_t>> detail;  // mods' attached data, never interpreted

  /// A stack of `units` units of one material, without per-cell materials or detail.
  static Stack of(MaterialId material, std::uint32_t units,
                  StackShape shape = StackShape::whole()) {
    Stack s;
    s.material = material;
    s.units = units;
    s.shape = shape;
    return s;
  }
  /// A stack of `units` units of the cut shape `cells` describes; nothing when every
  /// cell is air or `units` is 0.
  static std::optional<Stack> of_cells(const CellMaterials& cells, std::uint32_t units);
  /// The stack rebuilt into canonical form (for stacks read back from storage);
  /// nothing when its per-cell array holds only air.
  static std::optional<Stack> canonical(Stack stack);

  /// Adds `other`'s units to this stack. Errors: Material, Shape, Cells, Detail,
  /// Overflow (checked in that order); on error nothing changes.
  [[nodiscard]] std::expected<void, StackError> merge(const Stack& other);
  /// Takes `n` units off into a new stack of the same kind. Error: Short when fewer
  /// than `n` units are held; nothing changes then. `n` = 0 yields a zero-unit stack.
  [[nodiscard]] std::expected<Stack, StackError> split(std::uint32_t n);

  /// True when both stacks are of the same kind (units aside).
  bool same_kind(const Stack& other) const;
  /// True when this stack is of the kind `kind` describes.
  bool matches(const StackKind& kind) const;
  /// This stack's kind, borrowing its cells and detail.
  StackKind kind() const;

  /// Cells of one piece: 27 for a whole block, the mask's cell count for a cut.
  std::uint32_t piece_cells() const;
  /// The most units one slot holds where a limit applies: 90 pieces.
  std::uint32_t stack_limit() const { return kPiecesPerSlot * piece_cells(); }

  /// Equal kind and units.
  bool operator==(const Stack& other) const;
};

/// Orders two stacks by the canonical key (material, shape, cells, detail).
std::strong_ordering compare_kind(const Stack& a, const Stack& b);

namespace cut {

/// Bit i set exactly when cell i is not air.
std::uint32_t occupancy_of(const CellMaterials& cells);
/// One (material, mask) per distinct non-air material, ascending by material.
std::vector<std::pair<MaterialId, std::uint32_t>> by_material(const CellMaterials& cells);

}  // namespace cut

/// `mask` (bits above 26 dropped) turned by `turns` quarter turns about the vertical
/// axis; only the low two bits of `turns` count.
std::uint32_t turned(std::uint32_t mask, std::uint32_t turns);
/// The same turn applied to per-cell materials.
CellMaterials turned_cells(const CellMaterials& cells, std::uint32_t turns);

/// Sum of the units of the stacks of exactly `kind`, saturating at 2^32 - 1.
std::uint32_t units_of_exactly(std::span<const Stack> stacks, const StackKind& kind);
/// The units each cell change from `before` to `after` removes: one whole stack per
/// removed material, ascending by material.
std::vector<Stack> removed_units(BlockView before, BlockView after);
/// The stacks joined per kind and sorted by the canonical key; zero-unit and air stacks
/// are skipped, and a kind whose sum would overflow u32 appears a second time.
std::vector<Stack> consolidate(std::vector<Stack> stacks);

/// The cell fill order: bottom layer first, then z, then x.
inline constexpr std::array<std::uint8_t, 27> kFillOrder = [] {
  std::array<std::uint8_t, 27> order{};
  std::size_t k = 0;
  for (int y = 0; y < 3; ++y)
    for (int z = 0; z < 3; ++z)
      for (int x = 0; x < 3; ++x) order[k++] = static_cast<std::uint8_t>(x + 3 * y + 9 * z);
  return order;
}();
/// The 27 cell indices in fill order.
constexpr const std::array<std::uint8_t, 27>& fill_order() {
  return kFillOrder;
}

}  // namespace orrvik_core::inventory
