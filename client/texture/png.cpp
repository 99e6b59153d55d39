#include "client/texture/png.h"

#include <fmt/format.h>

namespace client::texture {

std::string texture_error::TooLarge::message() const {
  return fmt::format(
      "texture declares {}x{}, over the {}px limit. Refused before decoding: a header claiming "
      "huge dimensions costs 40 bytes to send and gigabytes to honour.",
      width, height, limit);
}

std::string texture_error::TooManyBytes::message() const {
  return fmt::format("texture would decode to {} bytes, over the {}-byte limit", bytes, limit);
}

std::expected<Image, TextureError> decode_png(std::span<const std::uint8_t>) {
  // Stand-in until the image decoder arrives: every texture draws as the missing one.
  return std::unexpected(TextureError(texture_error::NotPng{"no PNG decoder in this build"}));
}

}  // namespace client::texture
