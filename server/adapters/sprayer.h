// The particle service: bursts and badges handed to the per-player queues of the online
// players within reach, which the players' connection tasks send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/world/particle_access.h"
#include "server/ent/population.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::adapters {

/// Particle bursts and badges for the mods.
class Sprayer final : public orrvik_core::particle::Access {
 public:
  Sprayer(std::shared_ptr<transport::endpoint::Shared> shared, ent::SharedPopulation population)
      : shared_(std::move(shared)), population_(std::move(population)) {}

  /// Queues the burst for every online player of `domain` within `radius` blocks of it
  /// (only `player`, when named); answers the players whose queue took it.
  std::uint32_t emit(std::string_view domain, const orrvik_core::particle::Burst& burst,
                     float radius,
                     std::optional<orrvik_core::identity::PlayerUuid> player) override;
  /// Queues the badge for every online player of the entity's domain within `radius`
  /// blocks of the entity; 0 when the entity is not alive or the population is poisoned.
  std::uint32_t show_over(const orrvik_core::particle::Badge& badge, float radius,
                          std::optional<orrvik_core::identity::PlayerUuid> player) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
  ent::SharedPopulation population_;
};

}  // namespace orrvik_server::adapters
