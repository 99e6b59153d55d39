// The riding record as the player's state message carries it.
#include "server/endpoint/ride_state.h"

namespace orrvik_server::mount {

orrvik_core::proto::Riding riding_record(const RideState& ride) {
  return orrvik_core::proto::Riding{
      .mount = ride.mount.value,
      .chunk = ride.chunk,
      .pos = ride.local,
      .vel = ride.velocity,
      .on_ground = ride.on_ground,
      .cooldown = ride.jump_timer,
      .shape = {ride.shape.width, ride.shape.height},
      .speed = ride.speed,
      .seat = ride.seat,
  };
}

}  // namespace orrvik_server::mount
