// World state written beside the chunks, shared by the tick's light, unload and save
// phases and the stop sequence: stored entities brought into the population for a chunk,
// the changed entity chunks written back, and the domain registry's settings.
#pragma once

#include <string_view>

#include "core/world/coords.h"
#include "server/ent/population.h"

namespace orrvik_server::world {
class World;
}
namespace orrvik_server::domains {
class Shared;
}

namespace orrvik_server::tick {

/// Reads the entities stored for `chunk` (timed "load entities") and brings them into the
/// population, which then holds the chunk as loaded. A failed read is logged ("could not
/// load the entities for a chunk: {}") and answers false: the chunk stays unloaded, so no
/// save of ours replaces its stored list. The caller holds the population's write lock.
bool bring_in_entities(world::World& world, ent::Population& population, std::string_view domain,
                       const orrvik_core::ChunkPos& chunk);

/// Brings in the stored entities of every changed chunk the population has not read yet
/// (an entity spawned or moved into a chunk that was never loaded joins its stored ones
/// instead of replacing them). The caller holds the population's write lock.
void bring_in_changed(world::World& world, ent::Population& population);

/// Takes the changed entity chunks and writes them, one transaction per domain. A failed
/// write is reported through the world's `save_failures` (`failure`, followed by the
/// error's chain) and marks every taken chunk changed again, so that the next save retries
/// it. Answers false after a failed write. A poisoned lock stops the thread ("entity lock").
bool save_changed_entities(world::World& world, const ent::SharedPopulation& population,
                           std::string_view failure);

/// Writes the domain registry's instances, placements and skies (timed "domain instances")
/// when the service's changed mark is set. A failure is reported through the world's
/// `save_failures` ("could not write the world's domain instances: {}") and sets the mark
/// again, so that the next call retries; it answers false. Nothing without a service.
bool save_domain_settings(world::World& world, domains::Shared* service);

}  // namespace orrvik_server::tick
