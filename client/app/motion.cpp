/*
 * Rotates a tick's movement axes from view space into the world's horizontal plane, and lends the
 * body step a live view of the session's chunk store.
 */
#include "client/app/motion.h"

#include <cmath>

#include "client/app/app.h"

namespace client::app {

orrvik_core::phys::Intent intent_of(const camera::Controls& controls, float yaw) {
  namespace phys = orrvik_core::phys;
  const float forward = controls.movement[0];
  const float right = controls.movement[1];
  const float s = std::sin(yaw);
  const float c = std::cos(yaw);
  phys::Intent intent;
  // At yaw 0 this is {-right, forward}: forward alone walks +z, right alone -x; a quarter turn
  // makes forward -x.
  intent.walk = {-s * forward - c * right, c * forward - s * right};
  intent.gait = controls.sneak    ? phys::Gait::Sneak
                : controls.sprint ? phys::Gait::Sprint
                                  : phys::Gait::Walk;
  intent.jump = controls.jump;
  intent.fly = controls.flying;
  return intent;
}

predict::World physics_world(const App& app) {
  // The lambda queries the store at each call, so summaries arriving later are seen.
  return predict::World{
      .chunks = &app.chunks,
      .passable = app.passable,
      .friction = app.friction,
      .holds_summary =
          [&app](const orrvik_core::ChunkPos& pos) { return app.chunks.summary(pos) != nullptr; },
  };
}

}  // namespace client::app
