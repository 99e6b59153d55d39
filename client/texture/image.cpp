/*
 * Builds and resamples small RGBA pictures held as one flat byte vector, and turns a tile's bit
 * mask into boxes. The chequer and the resampled tile both start as a solid fill that is then
 * overwritten texel by texel through one shared writer, so whatever is not overwritten keeps the
 * fill colour.
 */
#include "client/texture/image.h"

#include <algorithm>

namespace client::texture {
namespace {

constexpr std::array<std::uint8_t, 4> kMagenta{255, 0, 255, 255};
constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255};

// Unchecked: `x` and `y` must lie inside the image and `pixels` must already have its full size,
// since this overwrites and never grows the vector.
void put(Image& image, std::uint32_t x, std::uint32_t y, std::span<const std::uint8_t, 4> rgba) {
  std::copy(rgba.begin(), rgba.end(),
            image.pixels.begin() + (std::size_t{y} * image.width + x) * 4);
}

/// The source index that destination index `dest` of a tile reads, for a source side of
/// `side` (at least 1).
std::uint64_t tile_source(std::uint32_t dest, std::uint32_t side) {
  // For a side of 40, index 15 reads 15 * 40 / 16 = 37; for a side of 8, indices 2 and 3 both read
  // 1.
  return std::min<std::uint64_t>(side - 1, std::uint64_t{dest} * side / kTileSide);
}

}  // namespace

Image Image::missing() {
  constexpr std::uint32_t kSquare = 4;
  Image image = solid(kTileSide, kTileSide, kBlack);
  for (std::uint32_t y = 0; y < kTileSide; ++y) {
    for (std::uint32_t x = 0; x < kTileSide; ++x) {
      if ((x / kSquare + y / kSquare) % 2 == 1) put(image, x, y, kMagenta);
    }
  }
  return image;
}

Image Image::solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Image image{width, height, {}};
  const std::size_t count = std::size_t{width} * height;
  image.pixels.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i)
    image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

Image Image::to_tile() const {
  if (width == kTileSide && height == kTileSide) return *this;
  Image tile = solid(kTileSide, kTileSide, kMagenta);
  // Has to come before the sampling: a side of 0 would make `side - 1` wrap in `tile_source`.
  if (width == 0 || height == 0) return tile;
  for (std::uint32_t r = 0; r < kTileSide; ++r) {
    for (std::uint32_t c = 0; c < kTileSide; ++c) {
      // 64-bit: a declared size of up to 2^32 − 1 on each side must not wrap.
      const std::uint64_t at = (tile_source(r, height) * width + tile_source(c, width)) * 4;
      if (at + 4 > pixels.size()) continue;  // stays magenta
      put(tile, c, r, std::span<const std::uint8_t, 4>(pixels.data() + at, 4));
    }
  }
  return tile;
}

std::vector<TexelBox> texel_boxes(std::span<const std::uint16_t, kTileSide> rows) {
  constexpr float kInset = 0.00125f;
  constexpr float kSide = static_cast<float>(kTileSide);
  std::vector<TexelBox> boxes;
  for (std::uint32_t i = 0; i < kTileSide; ++i) {
    for (std::uint32_t k = 0; k < kTileSide; ++k) {
      if ((rows[i] >> k & 1u) == 0) continue;
      const float u = static_cast<float>(k), v = static_cast<float>(i);
      // The bit at row 0, column 0 gives uv from 0.00125 to 0.06125 on both axes and centre
      // (-0.9375, 0.9375); v runs down the tile, so it is subtracted to make y run up.
      boxes.push_back(TexelBox{
          .uv = {u / kSide + kInset, v / kSide + kInset, (u + 1) / kSide - kInset,
                 (v + 1) / kSide - kInset},
          .centre = {(u + 0.5f) / 8 - 1, (15.5f - v) / 8 - 1},
      });
    }
  }
  return boxes;
}

}  // namespace client::texture
