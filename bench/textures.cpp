// Texture decoding: `decode_png` of the largest texture a server may send, 2048 × 1024
// RGBA (target: at most 60 ms), with pixels of a smooth gradient under fine noise, as
// painted textures are.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "client/texture/decode.h"
#include "tests/client/texture/png_writer.h"

namespace bench_textures {

namespace {

namespace png = client::texture::test_png;

// Rows run top down with four bytes a pixel. The noise starts from a constant, so each run encodes
// the same picture.
png::Bytes painted(std::uint32_t width, std::uint32_t height) {
  png::Bytes samples(std::size_t{width} * height * 4);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The unsigned product wraps modulo 2^32 by design; the top three bits are used because the
      // low bits of such a generator repeat quickly.
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &samples[(std::size_t{y} * width + x) * 4];
      const std::uint32_t grain = noise >> 29;  // 0..7
      // The cast keeps the low eight bits: at x = 2047 of 2048, 254 + 7 wraps to 5.
      p[0] = static_cast<std::uint8_t>(x * 255 / width + grain);
      p[1] = static_cast<std::uint8_t>(y * 255 / height + grain);
      p[2] = static_cast<std::uint8_t>((x + y) / 16 + grain);
      // Four clear columns end each 64; a 16-wide image is opaque throughout.
      p[3] = static_cast<std::uint8_t>(x % 64 < 60 ? 255 : 0);
    }
  }
  return samples;
}

void BM_DecodePng(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // Encoded once, outside the timed loop, so only decoding is measured.
  const png::Bytes file =
      png::write_png({.width = width, .height = height, .samples = painted(width, height)});
  for (auto _ : state) {
    auto image = client::texture::decode_png(file);
    if (!image) state.SkipWithError(image.error().message().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
  // Counts decoded bytes, not the file's; casting first keeps the product in 64 bits, which 512
  // iterations at 8 MiB would overflow in 32.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 4);
}
BENCHMARK(BM_DecodePng)->Args({2048, 1024})->Args({16, 16})->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_textures
