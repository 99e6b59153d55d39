/*
 * Reduces a cut's cells to its list of materials by keeping the keys that by_material groups them
 * under.
 */
#include "client/dialog/cut.h"

#include "core/inventory/stack.h"

namespace client::cut {

std::vector<orrvik_core::MaterialId> materials(const orrvik_core::CellMaterials& cells) {
  std::vector<orrvik_core::MaterialId> out;
  for (const auto& [material, mask] : orrvik_core::inventory::cut::by_material(cells)) {
    out.push_back(material);
  }
  return out;
}

}  // namespace client::cut
