// Lightning strokes: the segments of a bolt's path that show at its age, placed relative
// to the camera and lit by the bolt's brightness.
#include "core/world/lightning.h"

#include "client/render/renderer.h"

namespace client::render::lightning {

void strokes(const orrvik_core::lightning::Lightning& bolt,
             std::span<const orrvik_core::lightning::Segment> path, const Vec3& offset, float ticks,
             std::vector<Stroke>& out) {
  const float b = orrvik_core::lightning::brightness(bolt, ticks);
  if (!(b > 0.0f)) return;
  for (const orrvik_core::lightning::Segment& segment : path) {
    const float light = b * segment.weight;
    if (!(light > 0.0f)) continue;
    out.push_back(
        {{segment.start[0] + offset[0], segment.start[1] + offset[1], segment.start[2] + offset[2]},
         {segment.end[0] + offset[0], segment.end[1] + offset[1], segment.end[2] + offset[2]},
         bolt.width * (0.5f + 0.5f * segment.weight),
         {bolt.colour[0] * light, bolt.colour[1] * light, bolt.colour[2] * light}});
  }
}

}  // namespace client::render::lightning
