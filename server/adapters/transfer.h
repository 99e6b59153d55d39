// Carrying out one queued transfer of an entity into another domain: the domain hooks may
// refuse it, the destination must be reachable, and a player's body goes along with the
// player's entity.
#pragma once

#include <array>
#include <string_view>

#include "core/ent/store.h"
#include "server/ent/population.h"

namespace orrvik_core::script::vm {
class ScriptVm;
}

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::world {
class World;
class ChunkSource;
}  // namespace orrvik_server::world

namespace orrvik_server::adapters {

/// What `apply_transfer` works with, all of it the simulation thread's.
struct TransferScope {
  world::World& world;
  world::ChunkSource& source;  // generates a missing destination chunk
  const ent::SharedPopulation& population;
  transport::endpoint::Shared& shared;    // the players' bodies
  orrvik_core::script::vm::ScriptVm* vm;  // null: no mods, no domain hooks
};

/// Moves the live entity `id` into `domain` at `pos` (blocks), facing yaw and pitch 0,
/// at rest; a player's body moves with its entity. Dropped (false) when the entity is not
/// alive, already in `domain`, a domain hook refuses (hook failures are logged), the
/// destination chunk lies outside -3750..=3749 on an axis or is not finite, or the
/// destination of a domain without resident chunks cannot be loaded or generated (logged
/// at error level: "a transfer was abandoned: its destination could not be reached: {}"
/// with `domain`). The world is not lent to the lease during the hooks.
bool apply_transfer(const TransferScope& scope, std::string_view domain,
                    orrvik_core::ent::EntityId id, const std::array<double, 3>& pos);

}  // namespace orrvik_server::adapters
