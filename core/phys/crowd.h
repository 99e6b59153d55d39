// Crowd separation: small horizontal pushes that move overlapping bodies apart, so
// players and entities do not stand inside each other. Keeps no state between ticks.
#pragma once

#include <vector>

#include "core/world/coords.h"
#include "core/phys/body.h"

namespace orrvik_core::phys::crowd {

/// Largest push one neighbour gives per tick, cells.
inline constexpr float kPairPush = 0.05f;
/// Largest total push a body gets per tick, cells.
inline constexpr float kMaxPush = 0.12f;
/// Share of the summed half-widths within which two bodies push each other.
inline constexpr float kReachShare = 0.9f;

/// One body taking part in separation.
struct Occupant {
  ChunkPos chunk;        // chunk of the body
  Vec3 local{};          // feet position inside the chunk, cells
  float height = 0;      // cells
  float width = 0;       // cells
  bool movable = false;  // whether the body may be pushed
};

/// One push per occupant, in the same order; y is always 0. Every pair with at least one
/// movable body whose boxes overlap vertically and whose feet are closer than 90 % of
/// their summed half-widths pushes apart.
std::vector<Vec3> separate(const std::vector<Occupant>& occupants);

}  // namespace orrvik_core::phys::crowd
