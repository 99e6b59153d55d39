// The particle service scripts emit bursts and show badges through.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/uuid.h"
#include "core/world/particle.h"

namespace orrvik_core::particle {

/// Particles. Held in the script VM's particle slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Sends `burst` to the players of `domain` within `radius` blocks (only `player`, when
  /// given); answers the players whose queue took it.
  virtual std::uint32_t emit(std::string_view domain, const Burst& burst, float radius,
                             std::optional<identity::PlayerUuid> player) = 0;
  /// Shows `badge` over its entity to the players within `radius` blocks of it (only
  /// `player`, when given); answers the players whose queue took it, 0 when the entity is
  /// not alive.
  virtual std::uint32_t show_over(const Badge& badge, float radius,
                                  std::optional<identity::PlayerUuid> player) = 0;
};

}  // namespace orrvik_core::particle
