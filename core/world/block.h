// The contents of one block's 27 cells in three forms: whole (one material everywhere),
// partial (one material in the cells of a 27-bit mask, air elsewhere) and mixed (27
// materials). `BlockContent` is what a chunk palette stores, `BlockValue` what callers
// write, `BlockView` what reads borrow from a chunk.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <tuple>
#include <variant>

#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core {

/// The mask of all 27 cells of a block (bit i is cell i, index of `SubNodePos::cell_index`).
inline constexpr std::uint32_t kAllCells = (1u << kCellsPerBlock) - 1;

/// The 27 cell materials of a block in cell index order.
using CellMaterials = std::array<MaterialId, kCellsPerBlock>;

namespace block {

/// All 27 cells hold `material` (Full(0) is an empty block).
struct Full {
  MaterialId material = 0;
  static constexpr Fields<&Full::material> fields{};
  bool operator==(const Full&) const = default;
};

/// The cells whose bit is set in `mask` hold `material`, the others air.
struct Partial {
  MaterialId material = 0;
  std::uint32_t mask = 0;  // bits 0 to 26, cell index order
  static constexpr Fields<&Partial::material, &Partial::mask> fields{};
  bool operator==(const Partial&) const = default;
};

/// A palette's mixed block: the cells are row `slot` of the chunk's mixed table.
struct MixedSlot {
  std::uint16_t slot = 0;
  static constexpr Fields<&MixedSlot::slot> fields{};
  bool operator==(const MixedSlot&) const = default;
};

/// An owned mixed block: its 27 cells inline.
struct MixedCells {
  CellMaterials cells{};
  static constexpr Fields<&MixedCells::cells> fields{};
  bool operator==(const MixedCells&) const = default;
};

/// A borrowed mixed block: the 27 cells of a chunk's mixed-table row.
struct MixedRef {
  std::span<const MaterialId, kCellsPerBlock> cells;
};

/// The 27 cells of a whole or partial block.
constexpr CellMaterials expand(const Full& f) {
  CellMaterials out{};
  out.fill(f.material);
  return out;
}
constexpr CellMaterials expand(const Partial& p) {
  CellMaterials out{};
  for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
    out[i] = ((p.mask >> i) & 1u) != 0 ? p.material : material::kAir;
  }
  return out;
}

/// Which of the three forms a block holds, in the order of the forms' variant.
enum class Form : std::size_t { Full = 0, Partial = 1, Mixed = 2 };

/// The three forms with their mixed form `MixedForm`; the block types below differ only in it.
template <class MixedForm>
struct Forms {
  using Full = block::Full;
  using Partial = block::Partial;
  using Mixed = MixedForm;
  using Kind = std::variant<Full, Partial, Mixed>;

  Kind kind;

  /// The form `kind` holds.
  Form form() const { return static_cast<Form>(kind.index()); }

  Forms() = default;
  Forms(Full f) : kind(f) {}     // NOLINT(google-explicit-constructor)
  Forms(Partial p) : kind(p) {}  // NOLINT(google-explicit-constructor)
  Forms(Mixed m) : kind(m) {}    // NOLINT(google-explicit-constructor)
  bool operator==(const Forms&) const = default;
};

}  // namespace block

/// The content of one palette entry of a chunk; always canonical inside a chunk.
/// Compact form: the variant index (0 Full, 1 Partial, 2 Mixed) as a varint, then its fields.
struct BlockContent : block::Forms<block::MixedSlot> {
  using Forms::Forms;
  static constexpr Fields<&BlockContent::kind> fields{};
  bool operator==(const BlockContent&) const = default;

  /// Whether a `Partial` is canonical: material not air, mask not 0 and below `kAllCells`.
  /// Other forms answer true (a mixed row is not examined here).
  bool is_canonical() const;
};

/// An owned block value, what callers hand to a chunk to write a block.
struct BlockValue : block::Forms<block::MixedCells> {
  using Forms::Forms;
  static constexpr Fields<&BlockValue::kind> fields{};
  bool operator==(const BlockValue&) const = default;

  /// The 27 cell materials (partial mask bits above 26 are ignored).
  CellMaterials cells() const;
  /// The canonical value with the same 27 cells: a partial keeps mask bits 0 to 26 and becomes
  /// Full(0) when empty or Full(m) when all cells are set; a mixed value with fewer than two
  /// distinct non-air materials becomes Full or Partial.
  BlockValue canonical() const;
};

/// A borrowed view of one stored block, valid until its chunk next changes.
struct BlockView : block::Forms<block::MixedRef> {
  using Forms::Forms;

  /// The material of cell `index` (0 to 26).
  MaterialId cell(std::uint32_t index) const {
    if (const auto* f = std::get_if<Full>(&kind)) return f->material;
    if (const auto* p = std::get_if<Partial>(&kind)) {
      return ((p->mask >> index) & 1u) != 0 ? p->material : material::kAir;
    }
    return std::get<Mixed>(kind).cells[index];
  }
  /// The 27 cell materials.
  CellMaterials cells() const;
  /// An owned copy of this block.
  BlockValue to_value() const;
  /// The number of non-air cells, 0 to 27.
  std::uint32_t filled_cells() const;
  /// Whether no cell holds a material other than air.
  bool is_empty() const;
};

}  // namespace orrvik_core
