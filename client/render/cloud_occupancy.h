// Where the cloud march may skip cells: a float texture holding, per grid cell of six grid
// levels around the camera, the heights at which cloud can be. This file works out the
// placement of the level squares; the cloud pass draws them and the march reads them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "client/render/gpu/gpu.h"

namespace client::render::cloud_occupancy {

/// The base cube and five doublings.
inline constexpr std::uint32_t kLevels = 6;
/// The texture's size before the first deck grows it.
inline constexpr std::uint32_t kInitialSide = 32;

/// The level squares of one frame.
struct Placement {
  std::uint32_t side = 0;      // of level 0, in base cells: 64..512
  std::uint32_t max_side = 0;  // the most any level but the coarsest may take: 8..512
  std::array<std::uint32_t, kLevels> sides{};
  std::array<std::uint32_t, kLevels> columns{};  // where each square starts in row 0
  std::uint32_t width = 0;                       // the texture needed: 1 + Σ sides
  std::uint32_t height = 0;                      // the largest side

  bool operator==(const Placement&) const = default;
};

/// The placement for a march of `reach` blocks over large cubes of `large_cube` blocks
/// (above 0), marched at `radians_per_pixel` of its target.
Placement place(float reach, float large_cube, float radians_per_pixel);

/// The occupancy texture and its view; grows, never shrinks.
struct Occupancy {
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// A new occupancy texture of `width` × `height`; none without a device.
Occupancy texture(gpu::Device* device, std::uint32_t width, std::uint32_t height);

/// Whether `occupancy` must be replaced to hold `placement`, and the size of the new one.
bool needs_growth(const Occupancy& occupancy, const Placement& placement,
                  std::array<std::uint32_t, 2>& size);

}  // namespace client::render::cloud_occupancy
