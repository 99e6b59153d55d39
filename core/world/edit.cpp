/*
 * Applies the three forms of edit (one cell, a whole block, or a masked part of one) to a single
 * chunk, and names the block each form touches.
 */
#include "core/world/edit.h"

namespace orrvik_core {

bool write_edit(Chunk& chunk, const proto::Edit& edit) {
  using proto::Edit;
  if (const auto* cell = std::get_if<Edit::SubNode>(&edit.value)) {
    return chunk.set_subnode(cell->at, cell->material).has_value();
  }
  BlockPos at;
  BlockValue value;
  if (const auto* whole = std::get_if<Edit::Block>(&edit.value)) {
    at = whole->at;
    value = BlockValue::Full{whole->material};
  } else {
    const auto& partial = std::get<Edit::Partial>(edit.value);
    at = partial.at;
    // A mask of kAllCells is stored as Full, so a completely filled block has one form whichever
    // edit made it.
    value = partial.mask == kAllCells
                ? BlockValue(BlockValue::Full{partial.material})
                : BlockValue(BlockValue::Partial{partial.material, partial.mask});
  }
  // Must precede the write, which is given only the local position.
  if (at.chunk() != chunk.pos()) return false;
  chunk.set_block_local(at.local(), value);
  return true;
}

BlockPos edited_block(const proto::Edit& edit) {
  using proto::Edit;
  if (const auto* cell = std::get_if<Edit::SubNode>(&edit.value)) return cell->at.block();
  if (const auto* whole = std::get_if<Edit::Block>(&edit.value)) return whole->at;
  return std::get<Edit::Partial>(edit.value).at;
}

}  // namespace orrvik_core
