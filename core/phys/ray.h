// Ray casting through cells, for line of sight and aiming: the first solid cell a ray
// from a point meets within its reach.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/phys/body.h"

namespace orrvik_core::phys {
class Solid;
}

namespace orrvik_core::phys::ray {

/// The solid cell a ray met.
struct RayHit {
  int axis = 0;                          // axis of the face crossed: 0 x, 1 y, 2 z
  std::array<std::int32_t, 3> cell{};    // the cell hit, relative to the world's origin
  std::array<std::int32_t, 3> normal{};  // the hit face's outward unit normal

  bool operator==(const RayHit&) const = default;
};

/// The first solid cell along `direction` from `origin` within `reach` cells, or nothing.
/// A ray starting inside a solid cell hits that cell at once. Missing chunks are solid.
std::optional<RayHit> cast(const Solid& world, const Vec3& origin, const Vec3& direction,
                           float reach);

}  // namespace orrvik_core::phys::ray
