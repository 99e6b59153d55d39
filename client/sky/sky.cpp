#include "client/sky/sky.h"

#include <utility>

namespace client::sky {

Sky Sky::new_(std::uint32_t day_length_ticks, std::vector<orrvik_core::proto::SkyFrame> frames,
              orrvik_core::sky::UniversalPos world_position) {
  Sky sky;
  sky.day_length_ticks_ = day_length_ticks;
  sky.frames_ = std::move(frames);
  sky.world_position_ = world_position;
  return sky;
}

Sky Sky::with_cave_fog(std::array<float, 3> colour) && {
  cave_fog_ = colour;
  return std::move(*this);
}

}  // namespace client::sky
