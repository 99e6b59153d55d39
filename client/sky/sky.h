// The client's sky of the player's domain, as the server's sky table describes it.
// Sampling it over the day is the in-world session's business.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/proto/records.h"
#include "core/world/sky.h"

namespace client::sky {

/// The sky: its day, its keyframes, where the world lies among the stars, and the fog
/// colour underground.
class Sky {
 public:
  /// The sky of a table: the day's length in ticks, the keyframes in table order and the
  /// world's universal position.
  static Sky new_(std::uint32_t day_length_ticks, std::vector<orrvik_core::proto::SkyFrame> frames,
                  orrvik_core::sky::UniversalPos world_position);
  /// The same sky with `colour` (each 0 to 1) as its cave fog.
  Sky with_cave_fog(std::array<float, 3> colour) &&;

  std::uint32_t day_length_ticks() const { return day_length_ticks_; }
  const std::vector<orrvik_core::proto::SkyFrame>& frames() const { return frames_; }
  const orrvik_core::sky::UniversalPos& world_position() const { return world_position_; }
  const std::array<float, 3>& cave_fog() const { return cave_fog_; }

  bool operator==(const Sky&) const = default;

 private:
  std::uint32_t day_length_ticks_ = 0;
  std::vector<orrvik_core::proto::SkyFrame> frames_;
  orrvik_core::sky::UniversalPos world_position_;
  std::array<float, 3> cave_fog_{};  // black until the table gives one
};

}  // namespace client::sky
