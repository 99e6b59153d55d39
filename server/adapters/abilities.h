// What the tick tells players about movement and entities: each player's abilities once
// after joining and after every change, and which entities a player sees (those of the
// player's own domain).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ent/store.h"
#include "core/base/uuid.h"
#include "core/ent/entity_access.h"
#include "core/proto/records.h"

namespace orrvik_server::ent {
class Population;
}

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::adapters {

/// The abilities a player is told: speed and gravity made finite and clamped, `fly` also
/// granted to an operator whose record leaves `operator_fly` on (the defaults when the
/// player has no record). The decision is folded into `fly`, so the message's `operator_fly`
/// slot carries the record's `wind_sky` (whether the sky keys may wind the local time);
/// `sprint` is copied.
orrvik_core::proto::AbilitiesDef announced_abilities(
    const std::optional<orrvik_core::ent::access::Abilities>& record, bool is_operator);

/// Marks every online player whose abilities were not sent yet as sent and answers
/// (player, abilities to tell), in player order. Holds the players lock while walking.
std::vector<std::pair<orrvik_core::identity::PlayerUuid, orrvik_core::proto::AbilitiesDef>>
unsent_abilities(transport::endpoint::Shared& shared);

/// `unsent_abilities`, then queues `ServerMessage::Abilities` for each, after the lock; a
/// player whose pending list overflowed (losing the message) is marked unsent again.
void send_unsent_abilities(transport::endpoint::Shared& shared);

/// Whether the entity is in `viewer_domain` ("overworld" when it has no domain entry):
/// the visibility test the tick gives entity replication for each viewing player.
bool entity_in_domain(const ent::Population& population, orrvik_core::ent::EntityId id,
                      std::string_view viewer_domain);

}  // namespace orrvik_server::adapters
