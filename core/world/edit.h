// Writing a block edit into the chunk that holds it: the one rule the server's world and a
// client's copy of it both follow.
#pragma once

#include "core/world/chunk.h"
#include "core/world/records.h"

namespace orrvik_core {

/// Writes `edit` into `chunk`; false (nothing changes) when the block or cell lies outside it.
bool write_edit(Chunk& chunk, const proto::Edit& edit);

/// The block an edit changes.
BlockPos edited_block(const proto::Edit& edit);

}  // namespace orrvik_core
