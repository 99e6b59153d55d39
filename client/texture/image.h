// Decoded pictures: 8-bit RGBA images as the texture decoder yields them, and the
// missing-texture image drawn where a texture could not be had.
#pragma once

#include <cstdint>
#include <vector>

namespace client::texture {

/// An 8-bit RGBA image, rows top first, four bytes per pixel.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes

  /// The 16 × 16 missing-texture image: a chequer of 4 × 4 squares alternating
  /// magenta (255, 0, 255) and black, opaque, magenta in the top-left corner.
  static Image missing();

  bool operator==(const Image&) const = default;
};

}  // namespace client::texture
