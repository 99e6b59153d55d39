// Decoded pictures: 8-bit RGBA images as the texture decoder yields them, the
// missing-texture image drawn where a texture could not be had, the reduction of any
// image to a block tile, and a tile's opaque texels as boxes for the held item.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace client::texture {

/// Side of a block tile in texels.
inline constexpr std::uint32_t kTileSide = 16;

/// An 8-bit RGBA image, rows top first, four bytes per pixel; alpha is straight.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes (R, G, B, A)

  /// The 16 × 16 missing-texture image: a chequer of 4 × 4 squares alternating black
  /// and magenta (255, 0, 255), opaque, black in the top-left corner.
  static Image missing();
  /// `width` × `height` pixels, each `rgba` in that byte order.
  static Image solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);

  /// This image as a 16 × 16 tile: a 16 × 16 image unchanged, any other size sampled by
  /// nearest neighbour from column ⌊c · width / 16⌋ and row ⌊r · height / 16⌋. A pixel
  /// missing from `pixels`, and every pixel of an image with no width or height, is
  /// opaque magenta.
  Image to_tile() const;

  bool operator==(const Image&) const = default;
};

/// One opaque texel of a tile, as geometry for the held item.
struct TexelBox {
  std::array<float, 4> uv;      // (u min, v min, u max, v max) in the tile, each edge
                                // 0.00125 inwards so lookups stay inside the texel
  std::array<float, 2> centre;  // in the square −1..1, x to the right, y upwards

  bool operator==(const TexelBox&) const = default;
};

/// A box per set bit of a tile's opaque mask (`rows[i]` is row i from the top, bit k the
/// texel in column k), rows in order and columns in order within a row.
std::vector<TexelBox> texel_boxes(std::span<const std::uint16_t, kTileSide> rows);

}  // namespace client::texture
