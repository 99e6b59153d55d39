// What the predicted body's steps take from the session: the movement intent of a tick's
// controls, and the session's chunks as the body step reads them. The frame advance and
// the reconciliation's catch-up build them the same way.
#pragma once

#include "client/camera/camera.h"
#include "client/predict/predictor.h"
#include "core/phys/body.h"

namespace client::app {

class App;

/// The movement intent of `controls` with the view turned `yaw` radians: the wished
/// world-horizontal direction (not normalised), the gait (sneak before sprint), jump, and
/// fly as the controls' flying flag; the abilities are not applied.
orrvik_core::phys::Intent intent_of(const camera::Controls& controls, float yaw);

/// The session's chunks, passable materials and frictions as the body step reads them;
/// borrows `app`.
predict::World physics_world(const App& app);

}  // namespace client::app
