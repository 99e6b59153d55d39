/*
 * Configures the GPU surface for the window's size and decodes the icon's PNG bytes into an image.
 */
#include "client/shell/handler.h"

#include <algorithm>

#include "client/shell/icon.h"
#include "client/texture/decode.h"

namespace client {

platform::SurfaceConfig Surface::surface_config(bool vsync) const {
  return {.size = {width, height}, .vsync = vsync};
}

void Surface::resize(platform::Size size, bool vsync) {
  // A side of 0 is raised to 1 before surface_config reads the fields.
  width = std::max<std::uint32_t>(size.width, 1);
  height = std::max<std::uint32_t>(size.height, 1);
  gpu_surface->configure(surface_config(vsync));
}

std::optional<texture::Image> window_icon() {
  auto image = texture::decode_png(icon_png());
  // Requires exactly four bytes per pixel.
  if (!image || image->pixels.size() != std::size_t{image->width} * image->height * 4) {
    return std::nullopt;
  }
  return std::move(*image);
}

}  // namespace client
