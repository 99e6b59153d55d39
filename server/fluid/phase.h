// What the simulation tick does with the fluid state around the world: taking in the stored
// fluid of chunks that became resident, making chunks that scripts poured into resident,
// stepping one domain and relighting what moved, saving the dirty fluid and unloading a
// chunk together with its fluid and light. Each function says which locks it takes; the
// others expect the caller to hold the `Ponds` (and `Lights`) write side.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "server/fluid/ponds.h"
#include "server/light/lights.h"
#include "server/world/source.h"
#include "server/world/world.h"

namespace orrvik_server::fluid {

/// Takes in the stored fluid of chunks that became resident and whose fluid the domain has
/// not taken in yet; cells poured meanwhile are laid over it. Reads the database without
/// the lock, then takes the write lock. A chunk whose stored fluid cannot be read is left
/// out (logged), so that a later call takes it in and a save never replaces it. Answers
/// false when the lock is poisoned.
bool take_in_arrived(const SharedPonds& ponds, world::World& world, std::string_view domain,
                     std::span<const ChunkPos> arrived);

/// Makes every chunk that scripts poured into while it was not resident resident, and takes
/// in its stored (or generated) fluid under the poured cells; in a domain that holds no
/// voxels only the stored fluid is taken in. A chunk that cannot be loaded is logged ("could
/// not load a chunk a mod poured into: {}") and, like one whose stored fluid cannot be read,
/// is not taken in: its poured cells are never saved alone over the stored fluid, and a
/// later load takes that fluid in. Answers false when the lock is poisoned.
bool settle_poured(const SharedPonds& ponds, world::World& world, world::ChunkSource& source,
                   std::string_view domain);

/// What one domain's fluid step changed.
struct FluidStep {
  std::vector<Flow> flows;   // pending and moved, in order
  std::set<ChunkPos> fluid;  // chunks whose fluid to send
  light::Touched light;      // chunks whose light to send
};

/// One fluid tick of `domain` (nothing for a domain without fluid state), then a relight
/// around every block whose word changed. The caller holds both write sides.
FluidStep step_domain(Ponds& ponds, light::Lights& lights, const world::World& world,
                      std::string_view domain, std::uint64_t tick, std::uint64_t seed);

/// Writes the dirty fluid of every domain to the world database, one transaction per
/// domain ("save fluid"); when a domain fails, the failure is logged ("could not save
/// fluid: ...") and every chunk taken is dirty again. Answers the chunks marked again.
std::size_t save_dirty_fluid(Ponds& ponds, world::World& world);
/// As `save_dirty_fluid`, holding the write lock only while the dirty chunks are taken and
/// while a failed save marks them again, never during the database write. Only chunks whose
/// stored fluid was taken in are written (`Ponds::take_held_dirty`). Answers false when the
/// lock is poisoned.
bool save_held_fluid(const SharedPonds& ponds, world::World& world);

/// Unloads a clean chunk with its fluid and light. Refused (false, nothing changes) while
/// the chunk or its fluid waits to be saved, or when it is not resident.
bool unload_chunk(world::World& world, Ponds& ponds, light::Lights& lights, std::string_view domain,
                  const ChunkPos& pos);

}  // namespace orrvik_server::fluid
