#include "client/texture/image.h"

namespace client::texture {

Image Image::missing() {
  constexpr std::uint32_t kSide = 16;
  constexpr std::uint32_t kSquare = 4;
  Image image{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4)};
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const bool magenta = ((x / kSquare) + (y / kSquare)) % 2 == 0;
      std::uint8_t* px = &image.pixels[(y * kSide + x) * 4];
      px[0] = magenta ? 255 : 0;
      px[1] = 0;
      px[2] = magenta ? 255 : 0;
      px[3] = 255;
    }
  }
  return image;
}

}  // namespace client::texture
