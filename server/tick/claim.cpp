// Claims of placement requests: world ids to runtime ids, and the request's stack in the
// canonical form that carried stacks are compared in.
#include "server/tick/claim.h"

#include <algorithm>
#include <memory>

namespace orrvik_server::placing {

namespace {

using orrvik_core::inventory::Stack;
using orrvik_core::inventory::StackShape;

// An identity map returns the id as it is, without checking that the material exists; with any
// other map an id missing from the table gives none, and `claim` then drops the whole request.
std::optional<MaterialId> runtime_of(const orrvik_core::persist::MaterialMap& map,
                                     MaterialId world) {
  if (map.is_identity()) return world;
  const auto& table = map.runtime_ids();
  const auto found = table.find(world);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace

orrvik_core::inventory::StackKind Claim::kind() const {
  orrvik_core::inventory::StackKind k;
  k.shape = cut ? StackShape::cut(*cut) : StackShape::whole();
  // This pointer and the detail span below refer into the claim itself, so the kind must not be
  // used once the claim is destroyed or changed.
  k.cells = cells ? &*cells : nullptr;
  if (detail) k.detail = std::span<const std::uint8_t>(*detail);
  k.material = material;
  return k;
}

Stack Claim::stack(std::uint32_t units) const {
  Stack s = Stack::of(material, units, cut ? StackShape::cut(*cut) : StackShape::whole());
  // The cells get a shared copy of their own, so the stack, unlike a kind, may outlive the claim.
  if (cells) s.cells = std::make_shared<const orrvik_core::CellMaterials>(*cells);
  s.detail = detail;
  return s;
}

std::optional<Claim> claim(const transport::endpoint::Shared& shared,
                           const transport::endpoint::PlacementRequest& request) {
  const auto& map = shared.material_map;
  Claim out;
  if (!request.cells.empty()) {
    orrvik_core::CellMaterials cells{};
    const std::size_t n = std::min(request.cells.size(), cells.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Air is skipped before translation, so it needs no entry in the map.
      if (request.cells[i] == orrvik_core::material::kAir) continue;
      const auto m = runtime_of(map, request.cells[i]);
      if (!m) return std::nullopt;
      cells[i] = *m;
    }
    // The count of 1 is never copied out; only the material, shape and cells that `of_cells`
    // settles on reach the claim.
    const auto stack = Stack::of_cells(cells, 1);
    if (!stack) return std::nullopt;
    out.material = stack->material;
    if (!stack->shape.is_whole()) out.cut = stack->shape.cut_mask();
    if (stack->cells) out.cells = *stack->cells;
  } else {
    const auto m = runtime_of(map, request.material);
    if (!m) return std::nullopt;
    out.material = *m;
    // Bits outside the block's 27 cells are dropped. Masks 0 and all-cells both leave `cut` empty,
    // meaning a whole block, while mask 5 (cells 0 and 2) is kept as a cut.
    const std::uint32_t mask = request.mask & orrvik_core::kAllCells;
    if (mask != 0 && mask != orrvik_core::kAllCells) out.cut = mask;
  }
  if (request.detail) out.detail.emplace(request.detail->begin(), request.detail->end());
  return out;
}

}  // namespace orrvik_server::placing
