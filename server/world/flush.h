// Writing the world state that is not block chunks: the time of day every tick, and the
// fluid and entity chunks the tick's save phases hand over, one transaction per domain.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/persist/world_db.h"

namespace orrvik_server::world {
class World;
}
namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::handle {

/// One chunk's fluid to save: its domain, position and layer (runtime fluid ids).
struct FluidSave {
  std::string domain;
  orrvik_core::persist::ChunkFluid chunk;
};

/// One chunk's entities to save (possibly none): its domain, position and entities.
struct EntitySave {
  std::string domain;
  orrvik_core::persist::ChunkEntities chunk;
};

/// Writes the endpoint's time of day under the meta key "time_of_day" (8 bytes, little
/// endian), timed as "time of day". A failure is reported through the world's
/// `save_failures` ("could not save the time of day: ..."); answers whether it was written.
bool save_time_of_day(world::World& world, const transport::endpoint::Shared& shared);

/// Writes the fluid chunks, domains in byte order, chunks of a domain in list order,
/// each domain in one transaction timed as "save fluid". Answers the chunks written.
/// Errors: the first failing domain's, which is rolled back; earlier domains stay
/// committed and later ones are not written.
[[nodiscard]] orrvik_core::persist::WorldResult<std::size_t> save_fluid_by_domain(
    world::World& world, std::vector<FluidSave> chunks);

/// As `save_fluid_by_domain` for the entities of each chunk, timed as "save entities";
/// a chunk without entities is left without rows. Answers the chunks written.
[[nodiscard]] orrvik_core::persist::WorldResult<std::size_t> save_entities_by_domain(
    world::World& world, std::vector<EntitySave> chunks);

}  // namespace orrvik_server::handle
