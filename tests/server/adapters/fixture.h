// Shared helpers of the adapter tests: placing a player's body at a position in blocks.
#pragma once

#include <array>
#include <cmath>
#include <mutex>
#include <string>

#include "server/endpoint/shared.h"

namespace orrvik_server::adapters::testing {

namespace ep = transport::endpoint;

/// Puts the player online (a fresh body) in `domain` at `pos` (blocks); coordinates that
/// are multiples of 1/3 land exactly.
inline void place(ep::Shared& shared, const ep::PlayerUuid& who, std::string domain,
                  std::array<double, 3> pos) {
  shared.add_player(who, {});
  auto& bodies = *shared.bodies();
  std::lock_guard lock(bodies.mutex);
  ep::PlayerSim& body = bodies.map.at(who);
  body.domain = std::move(domain);
  std::array<std::int32_t, 3> chunk{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    chunk[axis] = static_cast<std::int32_t>(std::floor(pos[axis] / 16.0));
    body.position[axis] = static_cast<float>((pos[axis] - 16.0 * chunk[axis]) * 3.0);
  }
  body.chunk = {chunk[0], chunk[1], chunk[2]};
}

}  // namespace orrvik_server::adapters::testing
