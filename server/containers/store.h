// The containers' life in the world database: restored once at start, written by the
// flush of the tick's mod-state save and once more at stop.
#pragma once

#include "core/base/poisonable.h"
#include "server/containers/containers.h"

namespace orrvik_server::world {
class World;
}

namespace orrvik_server::containers {

/// Restores every stored container into `table`, each with the slot count the world
/// layer gives it (its own default: no size is known yet). A failed read is logged
/// ("could not read the world's containers: {}") and restores nothing; stacks left out
/// because their material has no name here are counted in one warning. A poisoned lock
/// drops the loaded containers. Nothing is marked pending.
void load_stored(world::World& world, orrvik_core::Poisonable<Containers>& table);

/// Writes what changed since the last flush, holding the lock throughout: every name
/// marked for saving that still has a container with a view (a held one waits for its
/// close to mark it again), then deletes the row of every removed name. Each failure is
/// reported through the world's `save_failures` ("could not save container `{}`: {}",
/// "could not forget container `{}`: {}"); a container that could not be written is marked
/// again for the next flush, and so is a deletion that failed (unless the name was made
/// again meanwhile). A poisoned lock does nothing.
/// Answers whether everything was written (false for a poisoned lock).
bool flush(world::World& world, orrvik_core::Poisonable<Containers>& table);

}  // namespace orrvik_server::containers
