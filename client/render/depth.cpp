/*
 * Builds a single-level 2D depth texture with its view, and records the size and usage it was made
 * with.
 */
#include "client/render/depth.h"

#include <algorithm>

namespace client::render {

DepthTarget make_depth_with(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                            std::uint32_t usage) {
  DepthTarget out;
  // A zero width or height becomes 1, since a texture needs at least one texel per axis. Callers
  // should read the size from the result: a request for 0 × 720 yields 1 × 720.
  out.width = std::max(width, 1u);
  out.height = std::max(height, 1u);
  out.usage = usage;
  out.texture = device.create_texture(gpu::TextureDesc{.label = "depth",
                                                       .dimension = gpu::TextureDimension::D2,
                                                       .width = out.width,
                                                       .height = out.height,
                                                       .depth_or_layers = 1,
                                                       .mip_levels = 1,
                                                       .format = out.format,
                                                       .usage = usage});
  out.view = device.create_view(out.texture);
  return out;
}

}  // namespace client::render
