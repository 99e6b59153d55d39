// A player's riding record, kept in the player's body record while it rides: a copy of the
// mount's body as of its last step, the seat and how the ride may end.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/world/coords.h"
#include "core/ent/store.h"
#include "core/phys/body.h"
#include "core/proto/records.h"

namespace orrvik_server::mount {

/// What a player rides, as of the mount's last step.
struct RideState {
  std::string domain;                  // the mount's domain at boarding
  orrvik_core::ent::EntityId mount;    // the ridden entity
  orrvik_core::phys::Shape shape;      // the mount's collider, cells
  orrvik_core::ChunkPos chunk;         // the chunk the mount stands in
  orrvik_core::phys::Vec3 local{};     // the mount's feet inside `chunk`, cells
  orrvik_core::phys::Vec3 velocity{};  // the mount body's velocity, cells per tick
  std::uint8_t jump_timer = 0;         // ticks before the mount may jump again
  bool on_ground = false;              // the mount body stands on ground
  orrvik_core::phys::Vec3 seat{};      // offset from the feet in the mount's frame (facing +z)
  float speed = 1.0f;                  // the mount's speed factor
  bool sneak_dismounts = false;        // the rider's sneak gait gets it off

  bool operator==(const RideState&) const = default;
};

/// The ride as the player's state message reports it.
orrvik_core::proto::Riding riding_record(const RideState& ride);

}  // namespace orrvik_server::mount
