#include <benchmark/benchmark.h>

#include "core/base/codec.h"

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

}  // namespace
