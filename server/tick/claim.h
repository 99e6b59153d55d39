// A placement request turned into the exact stack it names, in runtime materials: what
// the placing phase counts, charges and refunds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/inventory/stack.h"
#include "core/world/block.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::placing {

using orrvik_core::MaterialId;

/// A stack without its count, with the per-cell materials held inline.
struct Claim {
  std::optional<std::vector<std::uint8_t>> detail;  // the request's attached data
  std::optional<std::uint32_t> cut;                 // the cut's mask; none for a whole block
  std::optional<orrvik_core::CellMaterials> cells;  // set when two materials share the cells
  MaterialId material = 0;  // the lowest non-air cell's for a stack built from cells

  /// The kind to match carried stacks against, borrowing this claim's cells and detail.
  orrvik_core::inventory::StackKind kind() const;
  /// `units` units of exactly this claim.
  orrvik_core::inventory::Stack stack(std::uint32_t units) const;

  bool operator==(const Claim&) const = default;
};

/// The stack `request` names, its world ids translated through the endpoint's material
/// map; none when an id has no runtime material or every cell is air. Reads nothing else.
std::optional<Claim> claim(const transport::endpoint::Shared& shared,
                           const transport::endpoint::PlacementRequest& request);

}  // namespace orrvik_server::placing
