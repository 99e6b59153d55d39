// Abilities announcement and the per-domain entity visibility test.
#include "server/adapters/abilities.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/proto/server.h"
#include "server/ent/population.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

namespace {

/// A finite value clamped into 0..=`max`; 1 for NaN and infinities.
float ability_clamped(float value, float max) {
  if (!std::isfinite(value)) return 1.0f;
  return std::clamp(value, 0.0f, max);
}

}  // namespace

orrvik_core::proto::AbilitiesDef announced_abilities(
    const std::optional<orrvik_core::ent::access::Abilities>& record, bool is_operator) {
  // Without a record: speed and gravity 1, no flight of its own, flight for operators,
  // sprinting allowed.
  const orrvik_core::ent::access::Abilities stored =
      record.value_or(orrvik_core::ent::access::Abilities{});
  orrvik_core::proto::AbilitiesDef told;
  told.fly = stored.fly || (is_operator && stored.operator_fly);
  told.speed = ability_clamped(stored.speed, 16.0f);
  // The slot named for operator flight carries the sky keys: operator flight is already
  // folded into `fly`, and the client reads this slot as `wind_sky`.
  told.operator_fly = stored.wind_sky;
  told.sprint = stored.sprint;
  told.gravity = ability_clamped(stored.gravity, 4.0f);
  return told;
}

std::vector<std::pair<orrvik_core::identity::PlayerUuid, orrvik_core::proto::AbilitiesDef>>
unsent_abilities(transport::endpoint::Shared& shared) {
  std::vector<std::pair<orrvik_core::identity::PlayerUuid, orrvik_core::proto::AbilitiesDef>>
      unsent;
  auto& bodies = *shared.bodies();
  std::lock_guard lock(bodies.mutex);
  for (auto& [player, body] : bodies.map) {
    if (body.abilities_sent) continue;
    body.abilities_sent = true;
    unsent.emplace_back(player,
                        announced_abilities(body.abilities, shared.operators.contains(player)));
  }
  return unsent;
}

void send_unsent_abilities(transport::endpoint::Shared& shared) {
  for (auto& [player, abilities] : unsent_abilities(shared)) {
    if (!shared.push_entity_messages(player,
                                     orrvik_core::proto::ServerMessage::Abilities{abilities}))
      continue;
    // The overflow emptied the list, this message with it: tell the player next tick.
    auto& bodies = *shared.bodies();
    std::lock_guard lock(bodies.mutex);
    if (const auto body = bodies.map.find(player); body != bodies.map.end())
      body->second.abilities_sent = false;
  }
}

bool entity_in_domain(const ent::Population& population, orrvik_core::ent::EntityId id,
                      std::string_view viewer_domain) {
  const auto& domains = population.domains();
  const auto entry = domains.find(id);
  const std::string_view domain = entry == domains.end() ? ent::kDefaultDomain : entry->second;
  return domain == viewer_domain;
}

}  // namespace orrvik_server::adapters
