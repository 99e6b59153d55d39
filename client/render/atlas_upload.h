// The block atlas on the GPU: the sRGB texture the world samples, and the same texels as
// plain RGBA for the interface toolkit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"

namespace client::texture {
struct Atlas;
struct Image;
}  // namespace client::texture

namespace client::render {

struct AtlasViews {
  std::shared_ptr<gpu::TextureView> world_view;  // "atlas", sRGB
  std::shared_ptr<gpu::Texture> world_texture;
  std::shared_ptr<gpu::TextureView> interface_view;  // "atlas-interface", linear RGBA
  std::shared_ptr<gpu::Texture> interface_texture;
  std::uint32_t grid = 1;   // tiles per row and column
  std::uint32_t side = 32;  // pixels, grid × 32
};

/// A "atlas" texture of `side` with every level of `mips` written, and its default view.
/// `view_formats` are the other formats it may be viewed in; GL needs no declaration of
/// them (a view of a compatible format is always allowed), so they are only checked here.
std::pair<std::shared_ptr<gpu::Texture>, std::shared_ptr<gpu::TextureView>> atlas_texture(
    gpu::Device& device, gpu::Queue& queue, std::uint32_t side,
    std::span<const texture::Image> mips, gpu::TextureFormat format, std::uint32_t usage,
    std::span<const gpu::TextureFormat> view_formats);

/// Uploads `atlas`: one texture with two views when the device can view in another format,
/// else two textures of the same texels.
AtlasViews upload_atlas(const Gpu& gpu, const texture::Atlas& atlas);

}  // namespace client::render
