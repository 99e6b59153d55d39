// Particle adapter: the reach walk over the online players for bursts and badges.
#include "server/adapters/sprayer.h"

#include <string>

#include "server/adapters/reach.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

namespace {
using orrvik_core::identity::PlayerUuid;
}  // namespace

std::uint32_t Sprayer::emit(std::string_view domain, const orrvik_core::particle::Burst& burst,
                            float radius, std::optional<PlayerUuid> player) {
  // Naming a player only narrows the walk: that player must still be in the domain and within
  // reach. The callback runs under the players lock, and its result decides whether the player is
  // counted.
  return walk_in_reach(*shared_, domain, burst.pos, radius, player, [&](const PlayerUuid& uuid) {
    return shared_->queue_particles(uuid, burst);
  });
}

std::uint32_t Sprayer::show_over(const orrvik_core::particle::Badge& badge, float radius,
                                 std::optional<PlayerUuid> player) {
  std::array<double, 3> centre{};
  // An owned copy, since the walk below views this text after the population lock is gone.
  std::string domain;
  {
    // Released before the players lock: the two are never held together here.
    auto population = population_->read();
    if (!population) return 0;
    const orrvik_core::ent::EntityId id{badge.entity};
    const orrvik_core::ent::Entity* entity = (*population)->entities().get(id);
    if (entity == nullptr) return 0;
    // Chunk x 2 with local x 24 gives 2 × 16 + 24 ÷ 3 = block 40.
    centre = block_position(entity->transform.chunk, entity->transform.local);
    const auto& domains = (*population)->domains();
    const auto entry = domains.find(id);
    // Same fallback as `entity_in_domain`, so the badge goes to the domain whose players can see
    // the entity.
    domain = entry == domains.end() ? std::string(ent::kDefaultDomain) : entry->second;
  }
  // Works from the position and domain copied above, even if the entity moves or despawns
  // meanwhile.
  return walk_in_reach(*shared_, domain, centre, radius, player,
                       [&](const PlayerUuid& uuid) { return shared_->queue_badge(uuid, badge); });
}

}  // namespace orrvik_server::adapters
