// PNG decoding of server-sent pictures and textures into 8-bit RGBA images, refusing
// before decoding what would cost more memory than a picture may.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "client/texture/image.h"
#include "core/base/error.h"

namespace client::texture {

namespace texture_error {

/// The header declares a side over the limit; nothing was decoded.
struct TooLarge {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t limit = 0;  // most pixels a side
  std::string message() const;
};
/// The decoded image would take more bytes than allowed.
struct TooManyBytes {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
  std::string message() const;
};
/// The bytes are not a PNG this decoder reads.
struct NotPng {
  std::string detail;
  std::string message() const { return "texture is not a decodable PNG: " + detail; }
};
/// The decoder failed unexpectedly (threw); the texture is not used.
struct Panicked {
  std::string message() const {
    return "the texture decoder panicked; this texture has been disabled";
  }
};

}  // namespace texture_error

struct TextureError : orrvik_core::ErrorOf<texture_error::TooLarge, texture_error::TooManyBytes,
                                           texture_error::NotPng, texture_error::Panicked> {
  using ErrorOf::ErrorOf;
};

/// Decodes PNG `bytes` into an RGBA image. Errors: `TooLarge`, `TooManyBytes`, `NotPng`.
/// Until the image decoder lands this build refuses every input with `NotPng`.
[[nodiscard]] std::expected<Image, TextureError> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace client::texture
