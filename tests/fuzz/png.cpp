// Arbitrary bytes as a PNG texture: never a crash, and never more decoder memory than the
// limit; what decodes is within the size limits and holds four bytes a pixel.
#include <cstdlib>

#include "client/texture/decode.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_png {

using namespace client::texture;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  DecodeCost cost;
  const auto result = decode_png(std::span(data, size), &cost);
  if (cost.peak_decoder_bytes > kDecoderMemoryLimit) std::abort();
  if (result) {
    const Image& image = *result;
    if (image.width == 0 || image.height == 0 || image.width > kMaxTextureSide ||
        image.height > kMaxTextureSide ||
        std::uint64_t{image.width} * image.height > kMaxTexturePixels ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4) {
      std::abort();
    }
  } else if (result.error().message().empty() ||
             result.error().is<texture_error::DecoderPanicked>()) {
    std::abort();  // a reader over bytes never throws
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("png", test_one_input);

}  // namespace fuzz_png
