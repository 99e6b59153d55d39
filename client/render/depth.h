// The world's depth target, made again whenever the window's size changes.
#pragma once

#include <cstdint>
#include <memory>

#include "client/render/gpu/gpu.h"

namespace client::render {

struct DepthTarget {
  std::shared_ptr<gpu::TextureView> view;
  std::shared_ptr<gpu::Texture> texture;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  gpu::TextureFormat format = gpu::TextureFormat::Depth32Float;
  std::uint32_t usage = 0;
};

/// A "depth" texture of 32-bit float depth, at least 1 × 1, with `usage`.
DepthTarget make_depth_with(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                            std::uint32_t usage);

/// The bytes the debug overlay counts for an atlas of `side`: four a texel, a third more for
/// the mip levels.
constexpr std::uint64_t atlas_vram(std::uint32_t side) {
  return std::uint64_t{side} * side * 16 / 3;
}

}  // namespace client::render
