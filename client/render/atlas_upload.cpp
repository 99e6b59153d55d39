/*
 * Puts the block atlas and its mip levels on the GPU for two readers: the world, whose sRGB format
 * is decoded to linear when sampled, and the interface, which gets the stored values unchanged. A
 * device that can view a texture in another format holds the texels once; otherwise the same
 * levels are uploaded a second time.
 */
#include "client/render/atlas_upload.h"

#include <algorithm>

#include "client/texture/atlas.h"
#include "client/texture/image.h"

namespace client::render {

std::pair<std::shared_ptr<gpu::Texture>, std::shared_ptr<gpu::TextureView>> atlas_texture(
    gpu::Device& device, gpu::Queue& queue, std::uint32_t side,
    std::span<const texture::Image> mips, gpu::TextureFormat format, std::uint32_t usage,
    std::span<const gpu::TextureFormat> /*view_formats*/) {
  // An empty mip list still gives a texture with one level, whose texels are left unwritten.
  auto texture = device.create_texture(gpu::TextureDesc{
      .label = "atlas",
      .dimension = gpu::TextureDimension::D2,
      .width = side,
      .height = side,
      .depth_or_layers = 1,
      .mip_levels = static_cast<std::uint32_t>(std::max<std::size_t>(mips.size(), 1)),
      .format = format,
      .usage = usage,
  });
  for (std::uint32_t level = 0; level < mips.size(); ++level) {
    const auto& image = mips[level];
    // Four bytes a texel with no padding between rows, so a level 512 wide has rows of 2048 bytes.
    queue.write_texture(*texture, level, {0, 0, 0}, {image.width, image.height, 1}, image.pixels,
                        image.width * 4);
  }
  auto view = device.create_view(texture);
  return {std::move(texture), std::move(view)};
}

AtlasViews upload_atlas(const Gpu& gpu, const texture::Atlas& atlas) {
  const auto mips = atlas.mips();
  AtlasViews out;
  out.grid = atlas.per_row;
  out.side = atlas.per_row * 32;
  const std::uint32_t usage = gpu::kTextureBinding | gpu::kTextureCopyDst;
  const gpu::TextureFormat linear[] = {gpu::TextureFormat::Rgba8Unorm};
  const std::span<const gpu::TextureFormat> extra =
      gpu.view_formats_capable ? std::span<const gpu::TextureFormat>(linear)
                               : std::span<const gpu::TextureFormat>();
  auto [texture, view] = atlas_texture(*gpu.device, *gpu.queue, out.side, mips,
                                       gpu::TextureFormat::Rgba8UnormSrgb, usage, extra);
  if (gpu.view_formats_capable) {
    out.interface_view = gpu.device->create_view(
        texture, {.label = "atlas-interface", .format = gpu::TextureFormat::Rgba8Unorm});
    // Copied, not moved: both readers share this texture, and world_texture takes the local
    // pointer further down.
    out.interface_texture = texture;
  } else {
    auto [second, second_view] = atlas_texture(*gpu.device, *gpu.queue, out.side, mips,
                                               gpu::TextureFormat::Rgba8Unorm, usage, {});
    // The default view of the second texture, under the interface's label.
    out.interface_view = gpu.device->create_view(second, {.label = "atlas-interface"});
    out.interface_texture = std::move(second);
  }
  out.world_texture = std::move(texture);
  out.world_view = std::move(view);
  return out;
}

}  // namespace client::render
