// Who hears a sound or sees a burst: a body's position in blocks, the reach test and the
// walk over the online players that the particle and sound adapters share. Included only
// by those adapters' sources.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/world/coords.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

/// A position in blocks, in double precision: chunk × 16 + cells ÷ 3 per axis.
inline std::array<double, 3> block_position(const orrvik_core::ChunkPos& chunk,
                                            const std::array<float, 3>& cells) {
  return {orrvik_core::block_coordinate(chunk.x, cells[0]),
          orrvik_core::block_coordinate(chunk.y, cells[1]),
          orrvik_core::block_coordinate(chunk.z, cells[2])};
}

/// Whether `at` lies within `radius` blocks of `centre`; the boundary is in reach.
inline bool in_reach(const std::array<double, 3>& at, const std::array<double, 3>& centre,
                     float radius) {
  const double dx = at[0] - centre[0];
  const double dy = at[1] - centre[1];
  const double dz = at[2] - centre[2];
  const double r = static_cast<double>(radius);
  return dx * dx + dy * dy + dz * dz <= r * r;
}

/// Walks the online players within `radius` of `centre` (of `domain` only, when given;
/// `only` alone, when named) in player order, holding the players lock throughout, and
/// counts those that `deliver` (called with the player id) took.
template <class Deliver>
std::uint32_t walk_in_reach(transport::endpoint::Shared& shared,
                            std::optional<std::string_view> domain,
                            const std::array<double, 3>& centre, float radius,
                            const std::optional<orrvik_core::identity::PlayerUuid>& only,
                            Deliver&& deliver) {
  auto& bodies = *shared.bodies();
  std::lock_guard lock(bodies.mutex);
  std::uint32_t told = 0;
  for (const auto& [uuid, body] : bodies.map) {
    if (domain && body.domain != *domain) continue;
    if (only && *only != uuid) continue;
    if (!in_reach(block_position(body.chunk, body.position), centre, radius)) continue;
    if (deliver(uuid)) ++told;
  }
  return told;
}

}  // namespace orrvik_server::adapters
