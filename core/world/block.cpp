/*
 * Converts, reduces and measures a block's 27 cells in whichever form the variant holds. Expansion
 * gives all forms one common shape, while the count and the emptiness test read whole and partial
 * forms directly. Reduction matters because equality compares forms, not cells: Full{5} and a
 * Partial of 5 with all 27 bits set have equal cells but are unequal values.
 */
#include "core/world/block.h"

#include <algorithm>

namespace orrvik_core {
namespace {

// Joins the lambdas' call operators into one overload set, so std::visit picks the branch by the
// held form's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

bool BlockContent::is_canonical() const {
  const auto* p = std::get_if<Partial>(&kind);
  // The upper bound rejects both the full mask, which belongs in a Full, and stray bits: bit 27
  // alone is already larger.
  return p == nullptr || (p->material != material::kAir && p->mask != 0 && p->mask < kAllCells);
}

CellMaterials BlockValue::cells() const {
  return std::visit(Overload{[](const Full& f) { return block::expand(f); },
                             [](const Partial& p) { return block::expand(p); },
                             [](const Mixed& m) { return m.cells; }},
                    kind);
}

BlockValue BlockValue::canonical() const {
  if (const auto* p = std::get_if<Partial>(&kind)) {
    // Stray high bits go first, so a mask holding only bit 27 counts as empty and gives air.
    const std::uint32_t mask = p->mask & kAllCells;
    if (p->material == material::kAir || mask == 0) return Full{material::kAir};
    if (mask == kAllCells) return Full{p->material};
    return Partial{p->material, mask};
  }
  if (const auto* m = std::get_if<Mixed>(&kind)) {
    std::uint32_t mask = 0;
    MaterialId first = material::kAir;
    bool uniform = true;
    for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
      const MaterialId c = m->cells[i];
      if (c == material::kAir) continue;
      // The mask is 0 only until the first non-air cell, so this is set once. With 5 in cells 0
      // and 2 and air elsewhere, the mask ends as binary 101 and the result is Partial{5, 5}.
      if (mask == 0) first = c;
      uniform = uniform && c == first;
      mask |= 1u << i;
    }
    if (mask == 0) return Full{material::kAir};
    if (!uniform) return *this;
    if (mask == kAllCells) return Full{first};
    return Partial{first, mask};
  }
  return *this;
}

CellMaterials BlockView::cells() const {
  return std::visit(Overload{[](const Full& f) { return block::expand(f); },
                             [](const Partial& p) { return block::expand(p); },
                             [](const Mixed& m) {
                               // Copied out of the borrowed row, so the result outlives later
                               // changes to the chunk.
                               CellMaterials out{};
                               std::copy(m.cells.begin(), m.cells.end(), out.begin());
                               return out;
                             }},
                    kind);
}

BlockValue BlockView::to_value() const {
  return std::visit(
      Overload{[](const Full& f) { return BlockValue(f); },
               [](const Partial& p) { return BlockValue(p); },
               [this](const Mixed&) { return BlockValue(BlockValue::Mixed{cells()}); }},
      kind);
}

std::uint32_t BlockView::filled_cells() const {
  return std::visit(
      Overload{[](const Full& f) -> std::uint32_t { return f.material != material::kAir ? 27 : 0; },
               [](const Partial& p) -> std::uint32_t {
                 return p.material != material::kAir ? std::popcount(p.mask & kAllCells) : 0;
               },
               [](const Mixed& m) -> std::uint32_t {
                 return static_cast<std::uint32_t>(
                     kCellsPerBlock - std::count(m.cells.begin(), m.cells.end(), material::kAir));
               }},
      kind);
}

bool BlockView::is_empty() const {
  return std::visit(
      Overload{[](const Full& f) { return f.material == material::kAir; },
               [](const Partial& p) { return p.mask == 0 || p.material == material::kAir; },
               [](const Mixed& m) {
                 return std::all_of(m.cells.begin(), m.cells.end(),
                                    [](MaterialId c) { return c == material::kAir; });
               }},
      kind);
}

}  // namespace orrvik_core
