/*
 * Instantiates the propagation templates for the virtual Neighbourhood and steps the walk over a
 * region's blocks.
 */
#include "core/light/propagate.h"

namespace orrvik_core::light::propagate {

void seed_emission(Neighbourhood& world, const BlockPos& pos, Queue& queue) {
  seed_emission_in(world, pos, queue);
}

void flood(Neighbourhood& world, Queue& queue) {
  flood_in(world, queue);
}

void remove(Neighbourhood& world, const BlockPos& start, std::uint8_t channel, std::uint8_t level,
            Queue& refill) {
  remove_in(world, start, channel, level, refill);
}

// Works like an odometer: in a box from (0,0,0) to (1,1,0), (1,0,0) is followed by (0,1,0), and
// stepping on from (1,1,0) sets `done_`.
Region::Iterator& Region::Iterator::operator++() {
  const Region& r = *region_;
  if (at_.x < r.highest.x) {
    ++at_.x;
    return *this;
  }
  at_.x = r.lowest.x;
  if (at_.y < r.highest.y) {
    ++at_.y;
    return *this;
  }
  at_.y = r.lowest.y;
  if (at_.z < r.highest.z) {
    ++at_.z;
    return *this;
  }
  done_ = true;
  return *this;
}

Region::Iterator Region::Blocks::begin() const {
  return Iterator(region, region->is_empty());
}

}  // namespace orrvik_core::light::propagate
