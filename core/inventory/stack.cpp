/*
 * Defines when two stacks are the same kind, how they are joined, parted, turned and ordered, and
 * how cell arrays become stacks. A cell index is x + 3y + 9z, and bit i of a mask stands for cell
 * i, which ties the shape masks, per-cell materials and turn table together. of_cells builds the
 * canonical form, in which equal pieces have equal fields; same_kind, matches and compare_kind
 * compare those fields without normalising them. Stacks with per-cell materials from elsewhere
 * therefore need canonical first. consolidate relies on compare_kind to keep its list sorted while
 * joining.
 */
#include "core/inventory/stack.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

namespace orrvik_core::inventory {
namespace {

constexpr std::uint32_t kMaxUnits = std::numeric_limits<std::uint32_t>::max();

// kTurn[t][i] is the cell that cell i moves to after t quarter turns. One turn takes
// (x, y, z) to (z, y, 2 - x); layers keep their height.
constexpr std::array<std::array<std::uint8_t, 27>, 4> kTurn = [] {
  std::array<std::array<std::uint8_t, 27>, 4> table{};
  for (int i = 0; i < 27; ++i) table[0][i] = static_cast<std::uint8_t>(i);
  for (int t = 1; t < 4; ++t) {
    for (int i = 0; i < 27; ++i) {
      const int from = table[t - 1][i];
      const int x = from % 3, y = from / 3 % 3, z = from / 9;
      // Each row turns the previous one once more. Cell 0 at (0, 0, 0) goes to 18, then 20, then
      // 2, and a fourth turn would bring it back to 0.
      table[t][i] = static_cast<std::uint8_t>(z + 3 * y + 9 * (2 - x));
    }
  }
  return table;
}();

// Arrays are compared by content, so separately allocated copies match, while a missing array
// equals only another missing one.
bool same_cells(const CellMaterials* a, const CellMaterials* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool same_detail(const std::optional<std::vector<std::uint8_t>>& a,
                 const std::optional<std::span<const std::uint8_t>>& b) {
  // Absent data differs from data that is present but empty.
  if (!a || !b) return a.has_value() == b.has_value();
  return std::ranges::equal(*a, *b);
}

}  // namespace

std::optional<Stack> Stack::of_cells(const CellMaterials& cells, std::uint32_t units) {
  MaterialId lowest = 0;
  bool any = false;
  bool mixed = false;
  for (const MaterialId m : cells) {
    if (m == 0) continue;
    if (!any) {
      lowest = m;
      any = true;
      continue;
    }
    // The comparison must come before lowest is updated: for 5 then 3 it sees the difference, and
    // lowest then becomes 3.
    if (m != lowest) mixed = true;
    lowest = std::min(lowest, m);
  }
  if (!any || units == 0) return std::nullopt;
  const std::uint32_t mask = cut::occupancy_of(cells);
  Stack stack =
      Stack::of(lowest, units, mask == kAllCells ? StackShape::whole() : StackShape::cut(mask));
  // With a single material the array stays absent, so the result is the same kind as one made by
  // Stack::of.
  if (mixed) stack.cells = std::make_shared<const CellMaterials>(cells);
  return stack;
}

std::optional<Stack> Stack::canonical(Stack stack) {
  if (!stack.cells) return stack;
  // Material and shape are derived anew from the cells, and whatever the input held in them is
  // dropped. Zero units also give nothing on this path, whereas a stack without cells is returned
  // unchanged, even with zero units.
  auto rebuilt = of_cells(*stack.cells, stack.units);
  if (!rebuilt) return std::nullopt;
  rebuilt->detail = std::move(stack.detail);
  return rebuilt;
}

std::expected<void, StackError> Stack::merge(const Stack& other) {
  if (material != other.material) {
    return std::unexpected(StackError{StackError::Material{material, other.material}});
  }
  if (shape != other.shape) {
    return std::unexpected(StackError{StackError::Shape{shape, other.shape}});
  }
  if (!same_cells(cells.get(), other.cells.get())) {
    return std::unexpected(StackError{StackError::Cells{}});
  }
  if (detail != other.detail) return std::unexpected(StackError{StackError::Detail{}});
  // Testing before adding keeps the units from wrapping and leaves this stack untouched on error.
  if (units > kMaxUnits - other.units) {
    return std::unexpected(StackError{StackError::Overflow{units, other.units}});
  }
  units += other.units;
  return {};
}

std::expected<Stack, StackError> Stack::split(std::uint32_t n) {
  if (units < n) return std::unexpected(StackError{StackError::Short{n, units}});
  // Taking all units leaves this stack at 0, so a caller that keeps it in a slot or list has to
  // drop it.
  units -= n;
  Stack part = *this;
  part.units = n;
  return part;
}

bool Stack::same_kind(const Stack& other) const {
  return material == other.material && shape == other.shape &&
         same_cells(cells.get(), other.cells.get()) && detail == other.detail;
}

bool Stack::matches(const StackKind& kind) const {
  return material == kind.material && shape == kind.shape && same_cells(cells.get(), kind.cells) &&
         same_detail(detail, kind.detail);
}

// The result points into this stack and must not be used after the stack is destroyed or its cells
// or detail are replaced.
StackKind Stack::kind() const {
  StackKind k;
  k.shape = shape;
  k.cells = cells.get();
  if (detail) k.detail = std::span<const std::uint8_t>(*detail);
  k.material = material;
  return k;
}

std::uint32_t Stack::piece_cells() const {
  // A cut has a nonzero mask in this branch, so the count is at least 1 and can serve as a
  // divisor.
  return shape.is_whole() ? kBlockUnits
                          : static_cast<std::uint32_t>(std::popcount(shape.cut_mask()));
}

bool Stack::operator==(const Stack& other) const {
  return units == other.units && same_kind(other);
}

// Gives equal exactly when same_kind is true, which consolidate needs to find joinable stacks. At
// each optional field, absent sorts before present.
std::strong_ordering compare_kind(const Stack& a, const Stack& b) {
  if (auto c = a.material <=> b.material; c != 0) return c;
  if (auto c = a.shape <=> b.shape; c != 0) return c;
  // Stacks sharing one array skip the content comparison; this also covers both being absent.
  if (a.cells.get() != b.cells.get()) {
    if (!a.cells || !b.cells)
      return a.cells ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = *a.cells <=> *b.cells; c != 0) return c;
  }
  if (!a.detail || !b.detail) return a.detail.has_value() <=> b.detail.has_value();
  return std::lexicographical_compare_three_way(a.detail->begin(), a.detail->end(),
                                                b.detail->begin(), b.detail->end());
}

namespace cut {

std::uint32_t occupancy_of(const CellMaterials& cells) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != 0) mask |= 1u << i;
  }
  return mask;
}

std::vector<std::pair<MaterialId, std::uint32_t>> by_material(const CellMaterials& cells) {
  std::vector<std::pair<MaterialId, std::uint32_t>> groups;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const MaterialId m = cells[i];
    if (m == 0) continue;
    // The search keeps the groups sorted by material and gives the insertion point for a new one.
    // Material 7 in cells 0 and 2 ends as one entry with mask 5.
    auto at = std::ranges::lower_bound(groups, m, {}, &std::pair<MaterialId, std::uint32_t>::first);
    if (at == groups.end() || at->first != m) at = groups.insert(at, {m, 0});
    at->second |= 1u << i;
  }
  return groups;
}

}  // namespace cut

std::uint32_t turned(std::uint32_t mask, std::uint32_t turns) {
  // Masking keeps the index within the four rows: 5 turns act like 1.
  const auto& to = kTurn[turns & 3];
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < 27; ++i) {
    if (((mask >> i) & 1u) != 0) out |= 1u << to[i];
  }
  return out;
}

CellMaterials turned_cells(const CellMaterials& cells, std::uint32_t turns) {
  const auto& to = kTurn[turns & 3];
  CellMaterials out{};
  // Using the same table as turned keeps masks and cells in step: the occupancy of turned cells
  // equals the turned occupancy.
  for (std::size_t i = 0; i < 27; ++i) out[to[i]] = cells[i];
  return out;
}

std::uint32_t units_of_exactly(std::span<const Stack> stacks, const StackKind& kind) {
  std::uint64_t sum = 0;
  for (const Stack& s : stacks) {
    // The 64-bit sum cannot wrap, because it is clamped to the 32-bit maximum before the next
    // addition.
    if (s.matches(kind)) sum = std::min<std::uint64_t>(sum + s.units, kMaxUnits);
  }
  return static_cast<std::uint32_t>(sum);
}

std::vector<Stack> removed_units(BlockView before, BlockView after) {
  std::map<MaterialId, std::uint32_t> removed;
  for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
    const MaterialId was = before.cell(i);
    if (was == 0) continue;
    // A cell replaced by another material counts as removed too. If three cells of material 5
    // become air and two become 7, the result is 5 units of material 5 and nothing for 7.
    if (after.cell(i) != was) ++removed[was];
  }
  std::vector<Stack> out;
  out.reserve(removed.size());
  for (const auto& [material, units] : removed) out.push_back(Stack::of(material, units));
  return out;
}

std::vector<Stack> consolidate(std::vector<Stack> stacks) {
  std::vector<Stack> out;
  for (Stack& s : stacks) {
    if (s.units == 0 || s.material == 0) continue;
    // Finds the first stack not ordered before s, which is either the one to join or the place
    // that keeps the list sorted.
    auto at = std::ranges::lower_bound(
        out, s, [](const Stack& a, const Stack& b) { return compare_kind(a, b) < 0; });
    if (at != out.end() && compare_kind(*at, s) == 0) {
      if (at->units <= kMaxUnits - s.units) {
        at->units += s.units;
        continue;
      }
      ++at;  // the overflowing part goes right after the stack it could not join
    }
    out.insert(at, std::move(s));
  }
  return out;
}

}  // namespace orrvik_core::inventory
