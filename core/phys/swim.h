// How deep a body is in fluid, and which fluid holds a point: the measures swimming
// reads. A block's fluid fills it from the bottom up to amount / 9 cells, or to its top
// when the block above holds fluid too.
#pragma once

#include <cstdint>

#include "core/phys/body.h"

namespace orrvik_core::phys {
class Solid;
}

namespace orrvik_core::phys::swim {

/// The share (0 to 1) of `box`'s volume inside fluid; 0 for a box without volume.
float submersion(const Solid& world, const Aabb& box);

/// The id of the fluid whose surface lies above point `p`, or 0.
std::uint8_t fluid_at(const Solid& world, const Vec3& p);

}  // namespace orrvik_core::phys::swim
