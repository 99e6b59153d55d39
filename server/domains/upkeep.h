// The tick's two steps of the domain service: carrying out the destructions mods asked
// for, and saving the domain state (instances, placements, sky overrides) once it changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/persist/world_db.h"

namespace orrvik_server::world {
class World;
}
namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::domains {

class Shared;

/// Counts the entities of the population in a domain.
using BodyCount = std::function<std::uint64_t(std::string_view domain)>;

/// Takes the doomed ids and, in request order, counts what is in each (entities by
/// `bodies_in`, online players through `endpoint`) and asks the registry to destroy it with
/// that count. A destroyed domain is forgotten by `world` (chunks and stored rows) and marks
/// the domain state changed; a failure there logs the error "could not remove a destroyed
/// domain: {}" with `domain`. A refusal because something is inside logs the warning "a
/// domain was not destroyed; something is still in it" with `domain`, `bodies` and `players`.
/// Nothing is retried.
void destroy_doomed(Shared& service, world::World& world,
                    const transport::endpoint::Shared& endpoint, const BodyCount& bodies_in);

/// When the service's `changed` flag is set: clears it and writes the registry's instances,
/// placements and sky overrides in one transaction (listed under the read lock). Answers
/// whether it wrote. Errors: the database's; the flag is set again then, for a later retry.
[[nodiscard]] orrvik_core::persist::WorldResult<bool> save_domain_state(
    Shared& service, orrvik_core::persist::WorldDb& db);

}  // namespace orrvik_server::domains
