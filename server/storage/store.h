// Mod storage in the world database: each mod's pairs read once at start, and the
// changed keys written by the tick's mod-state save and once more at stop.
#pragma once

#include <string>
#include <vector>

#include "core/base/poisonable.h"
#include "server/storage/mod_storage.h"

namespace orrvik_server::world {
class World;
}

namespace orrvik_server::storage {

/// Under the write lock, loads the stored pairs of each mod of `mod_ids` in that order.
/// A mod whose pairs cannot be read starts empty, logged as "could not load storage for
/// mod `{}`: {}". A mod holding more than its quota loads whole, warned once with its id
/// and totals; its values past the quota's bytes stay in their rows, read on demand
/// through a read-only connection of the store's own. A poisoned lock skips the whole load.
void load_stored(world::World& world, orrvik_core::PoisonableRw<ModStorage>& storage,
                 const std::vector<std::string>& mod_ids);

/// Writes the changed keys, holding the write lock throughout: one transaction per mod,
/// mods in id order. A mod whose write fails is reported through the world's
/// `save_failures` ("could not save storage for mod `{}`: {}") and its keys are marked
/// changed again for the next flush; the other mods go on. A mod written is settled
/// (`ModStorage::settle`). A poisoned lock does nothing.
/// Answers whether every change was written (false for a poisoned lock).
bool flush(world::World& world, orrvik_core::PoisonableRw<ModStorage>& storage);

}  // namespace orrvik_server::storage
