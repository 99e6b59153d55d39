// Cut stacks as the interface lists them.
#pragma once

#include <vector>

#include "core/world/block.h"

namespace client::cut {

/// The distinct materials of a cut's cells, each once, in increasing id, without air.
std::vector<orrvik_core::MaterialId> materials(const orrvik_core::CellMaterials& cells);

}  // namespace client::cut
