// The players phase's service to the stop sequence: the inventories of players who left
// while the world database refused their save.
#pragma once

#include <cstddef>

#include "server/tick/context.h"

namespace orrvik_server::tick {

/// Tries again to store every inventory kept in `carry.pending_inventories`; a stored one
/// leaves the list. Quiet: the failure was logged when the player left. Answers how many
/// are still pending.
std::size_t retry_pending_inventories(world::World& world, CarryOver& carry);

/// The stop sequence's last attempt: as `retry_pending_inventories`, then each inventory
/// still unsaved is logged as the error "could not save an inventory: {}" (field `player`)
/// and dropped. Answers whether every one was stored.
bool save_pending_inventories_at_stop(world::World& world, CarryOver& carry);

}  // namespace orrvik_server::tick
