// Where the camera is and what the player's hands do this frame.
#pragma once

#include <array>
#include <optional>

#include "core/world/coords.h"

namespace client::camera {

/// The largest f32 below 16: an offset never reads a whole chunk.
inline constexpr float kLastOffset = 15.999999f;

/// The eye at 16 × chunk + offset blocks.
struct Position {
  orrvik_core::ChunkPos chunk;    // chunk coordinates
  std::array<float, 3> offset{};  // blocks within the chunk, normally in [0, 16)

  /// Moves whole chunks out of the offset into the chunk, axis by axis, so the offset
  /// lies in [0, 16) again. The chunk saturates at the i32 limits; a NaN offset is left
  /// as it is.
  void renormalise();

  bool operator==(const Position&) const = default;
};

/// The frame's controls, built by the shell from the held keys and the mouse motion.
struct Controls {
  std::array<float, 2> look{};      // mouse motion since the last frame (x, y)
  std::array<float, 3> movement{};  // forward, right, up: each -1, 0 or 1
  std::optional<bool> teleport;     // debug teleport: true home, false the far edge
  bool sprint = false;
  bool sneak = false;
  bool jump = false;
  bool flying = false;  // written by the session: its flying flag

  bool operator==(const Controls&) const = default;
};

}  // namespace client::camera
