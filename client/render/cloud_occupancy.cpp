/*
 * Lays out six square grid levels side by side in one float texture and decides when that texture
 * must be replaced. A placement is computed first, then compared with the current size, and a new
 * texture is made only if either axis is too small.
 */
#include "client/render/cloud_occupancy.h"

#include <algorithm>
#include <cmath>

namespace client::render::cloud_occupancy {

Placement place(float reach, float large_cube, float radians_per_pixel) {
  Placement p;
  const double n = std::clamp(std::floor(double(reach) / double(large_cube)), 0.0, 511.0);
  // Rounds up to a multiple of 64 strictly above 2n, so halving stays exact through level 5. For n
  // = 100 this gives 256, and side becomes 320.
  const std::uint32_t around = (2 * std::uint32_t(n) + 64) / 64 * 64;
  p.side = std::min<std::uint32_t>(around, 448) + 64;
  // Beyond a cell of about nine pixels the march walks the next coarser grid, so each level
  // only needs as many cells as it is walked for.
  const double raw = 1.0 / (9.0 * double(radians_per_pixel));
  // A zero angle makes raw infinite, which selects the largest cap, 512.
  const double m = std::isfinite(raw) ? std::clamp(std::floor(raw), 0.0, 511.0) : 511.0;
  p.max_side = std::min<std::uint32_t>(2 * std::uint32_t(m), 504) + 8;
  std::uint32_t column = 1;
  for (std::uint32_t k = 0; k < kLevels; ++k) {
    // The coarsest level escapes the cap because no coarser grid can take over from it. Side 320
    // with cap 230 gives 230, 160, 80, 40, 20, 10.
    p.sides[k] = k + 1 < kLevels ? std::min(p.max_side, p.side >> k) : p.side >> k;
    p.columns[k] = column;
    column += p.sides[k];
    p.height = std::max(p.height, p.sides[k]);
  }
  p.width = column;
  return p;
}

Occupancy texture(gpu::Device* device, std::uint32_t width, std::uint32_t height) {
  Occupancy o{.texture = nullptr, .view = nullptr, .width = width, .height = height};
  if (device == nullptr) return o;
  o.texture = device->create_texture({.label = "cloud-occupancy",
                                      .width = width,
                                      .height = height,
                                      .format = gpu::TextureFormat::Rgba32Float,
                                      .usage = gpu::kTextureRenderAttachment |
                                               gpu::kTextureBinding});
  o.view = device->create_view(o.texture);
  return o;
}

bool needs_growth(const Occupancy& occupancy, const Placement& placement,
                  std::array<std::uint32_t, 2>& size) {
  if (occupancy.width >= placement.width && occupancy.height >= placement.height) return false;
  // Taking the larger value per axis keeps a wide texture from narrowing when only height grows.
  size = {std::max(occupancy.width, placement.width), std::max(occupancy.height, placement.height)};
  return true;
}

}  // namespace client::render::cloud_occupancy
