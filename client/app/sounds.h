// How the session hears the world: the listener at the camera, and where a positioned sound
// sits in the stereo field (gain by distance, pan by direction, muffling with distance). The
// session's operations that use these (`App::play_heard`, `App::play_cue`,
// `App::play_footsteps`, `App::material_under_feet`) are defined in sounds.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "client/audio/mixer.h"
#include "client/camera/camera.h"

namespace client::app {

/// Cells of walking on the ground between two footsteps (0.73 blocks); a larger jump of the
/// body between two frames is a teleport or a change of reference chunk, not a step.
inline constexpr float kStride = 2.2f;
/// Within this many blocks a sound is heard from the centre, unmuffled.
inline constexpr float kAtTheEar = 0.5f;
/// Share of a sound's forwardness by which its pan is drawn toward the centre.
inline constexpr float kFrontPull = 0.3f;
/// Clarity of a sound at the edge of its hearing distance; 1 at the listener.
inline constexpr float kFarClarity = 0.25f;
/// Most gain a positioned sound is handed to the mixer with.
inline constexpr float kMaxPlacedGain = 4.0f;

/// Where the sounds are heard from.
struct Listener {
  std::array<double, 3> position{};  // blocks
  std::array<float, 3> forward{};    // unit, or zero when the view has no direction
  std::array<float, 3> right{};      // unit, or zero looking straight up or down
};

/// The listener at the camera: at 16 × chunk + offset blocks, facing along `yaw` and `pitch`
/// (radians; yaw 0 looks along +z, a positive pitch looks up).
Listener listener_of(const camera::Position& camera, float yaw, float pitch);

/// How a sound at `point` (blocks) with hearing distance `radius` (blocks) and `gain` is
/// heard by `listener` when it starts: silent (gain 0, centred, unmuffled) at or beyond the
/// radius, with no radius, or at a point with no finite distance; otherwise a linear falloff,
/// the gain clamped to 0..4.
audio::mixer::Hearing place(const Listener& listener, const std::array<double, 3>& point,
                            float radius, float gain);

/// A duration the server gives in ticks of 50 ms.
std::chrono::milliseconds ticks_duration(std::uint32_t ticks);

}  // namespace client::app
