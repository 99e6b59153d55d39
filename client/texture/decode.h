// PNG decoding under limits: every mod picture arrives as PNG bytes from a server or a
// theme, and is decoded off the main thread into an `Image`, or refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "client/texture/image.h"
#include "core/base/error.h"

namespace client::texture {

/// The widest and tallest texture accepted, in pixels.
inline constexpr std::uint32_t kMaxTextureSide = 2048;
/// The most pixels a texture may have (2048 × 1024).
inline constexpr std::uint64_t kMaxTexturePixels = 2'097'152;
/// The most bytes a decoded texture may take (four per pixel).
inline constexpr std::uint64_t kMaxTextureBytes = kMaxTexturePixels * 4;
/// The most memory the PNG decoder may hold at once while decoding one file; what the
/// file's compressed ancillary chunks (zTXt, iTXt, iCCP) inflate to counts against it too.
inline constexpr std::size_t kDecoderMemoryLimit = 8'388'608;

/// How many more bytes of the file are read once every row is decoded: the end of the
/// compressed stream and the chunk's checksum. Past it the decode stops with the image
/// it has, so data trailing the rows costs no inflating.
inline constexpr std::size_t kReadAfterRows = 65'536;

namespace texture_error {
/// A side is 0 or over `kMaxTextureSide`, refused before any image data is read.
struct OverSize {
  std::uint32_t width;
  std::uint32_t height;
  std::string message() const;
};
/// The image would decode to more than `kMaxTextureBytes`.
struct OverBytes {
  std::uint64_t bytes;  // width × height × 4
  std::string message() const;
};
/// The bytes are not a PNG the decoder can read; `text` is the decoder's reason.
struct NotDecodable {
  std::string text;
  std::string message() const;
};
/// The decode ended by an exception (a failing reader, no memory for the result).
struct DecoderPanicked {
  std::string message() const;
};
}  // namespace texture_error

/// Why a texture could not be decoded. Carries no source.
struct TextureError
    : orrvik_core::ErrorOf<texture_error::OverSize, texture_error::OverBytes,
                           texture_error::NotDecodable, texture_error::DecoderPanicked> {
  using ErrorOf::ErrorOf;
};

/// What one decode cost.
struct DecodeCost {
  std::size_t peak_decoder_bytes = 0;  // the most the decoder held at once
};

/// Decodes one PNG file into 8-bit straight-alpha RGBA: palettes, low bit depths and
/// transparency chunks are expanded, 16-bit samples cut to 8 bits. Nothing is logged and
/// the decoder's warnings are dropped. Safe on any thread. `cost`, when given, receives
/// what the decode cost.
/// Errors: NotDecodable (not a PNG, damaged, over `kDecoderMemoryLimit`), OverSize,
/// OverBytes (both before any image data is read), DecoderPanicked.
[[nodiscard]] std::expected<Image, TextureError> decode_png(std::span<const std::uint8_t> bytes,
                                                            DecodeCost* cost = nullptr);

/// Where `decode_png_from` takes a file's bytes: fills all of `into` and returns true, or
/// returns false at the end of the data. It may throw: the decode is then DecoderPanicked.
using PngReader = std::function<bool(std::span<std::uint8_t> into)>;

/// `decode_png` over bytes from `read`; `cost`, when given, receives what the decode cost.
/// Errors: as `decode_png`.
[[nodiscard]] std::expected<Image, TextureError> decode_png_from(const PngReader& read,
                                                                 DecodeCost* cost = nullptr);

}  // namespace client::texture
