#include <benchmark/benchmark.h>

#include "bench/bench_world.h"
#include "core/base/codec.h"

namespace bench_codec {

namespace {

using namespace orrvik_core::proto;

struct Point {
  std::int32_t x, y, z;
  static constexpr orrvik_core::Fields<&Point::x, &Point::y, &Point::z> fields{};
};

void BM_EncodePoints(benchmark::State& state) {
  std::vector<Point> points(1024, Point{123, -45, 6789});
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    encode_append(out, points);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePoints);

void BM_DecodePoints(benchmark::State& state) {
  const auto bytes = encode_to_vec(std::vector<Point>(1024, Point{123, -45, 6789}));
  for (auto _ : state) {
    auto v = decode_prefix<std::vector<Point>>(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePoints);

/// Reads `words`, encoded as a vector, with the kernel the state's argument names.
void decode_words(benchmark::State& state, const std::vector<std::uint64_t>& words) {
  const auto kernel = static_cast<VarintKernel>(state.range(0));
  const auto bytes = encode_to_vec(words);
  std::vector<std::uint64_t> out(words.size());
  for (auto _ : state) {
    Reader r(bytes);
    std::uint64_t n = 0;
    const bool ok = r.count(n) && r.varint_u64_run(out, kernel);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != words) state.SkipWithError("the words did not come back");
  // Where pext does not run, the Pext kernel falls back to the portable one.
  state.SetLabel(varint_kernel_runs(kernel) ? "" : "portable here");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}

// The index words of the terrain chunk (320 words of 5-bit indices, mostly 9 and 10 bytes
// each) read by each kernel of the u64 run decoder, as `decode_chunk` reads them.
void BM_DecodeIndexWords(benchmark::State& state) {
  decode_words(state, orrvik_bench::terrain_chunk({3, -2, 7}).to_parts().words);
}
BENCHMARK(BM_DecodeIndexWords)
    ->ArgName("portable/pext")
    ->Arg(static_cast<int>(VarintKernel::Portable))
    ->Arg(static_cast<int>(VarintKernel::Pext));

// Words of many chunks at once (8,192 random words, nine and ten bytes long at random): a
// kernel whose branches follow the lengths cannot learn them as it learns one chunk's.
void BM_DecodeRandomWords(benchmark::State& state) {
  std::vector<std::uint64_t> words(8192);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& w : words) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = x | (std::uint64_t{1} << 56);
  }
  decode_words(state, words);
}
BENCHMARK(BM_DecodeRandomWords)
    ->ArgName("portable/pext")
    ->Arg(static_cast<int>(VarintKernel::Portable))
    ->Arg(static_cast<int>(VarintKernel::Pext));

}  // namespace

}  // namespace bench_codec
