// Map operations. Every sample operation is one f32 operation per step in the stated order;
// the blur accumulates whole rows at once (the order of additions per sample unchanged) so
// that its loops vectorise.
#include "core/detgen/map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/float_text.h"
#include "core/phys/body.h"

namespace orrvik_core::detgen::map {

namespace map_error {

std::string SideOutOfRange::message() const {
  return fmt::format("a map may be 1 to {} samples a side, not {}", kMaxSide, side);
}
std::string ScaleTooSmall::message() const {
  return "a map's scale must be at least one block a sample";
}
std::string ShapeMismatch::message() const {
  return fmt::format("maps must match to combine: {} x {} against {} x {}", side, side, other,
                     other);
}
std::string BlurTooWide::message() const {
  return fmt::format("a blur radius of {} is wider than a map {} samples across", radius, side);
}

}  // namespace map_error

std::string clamp_error::Bounds::message() const {
  return "min > max, or either was NaN. min = " + debug_float_text(low) +
         ", max = " + debug_float_text(high);
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

/// A world coordinate in sample space: (c − origin) / scale, and its floor (saturating, NaN
/// gives 0). The difference is taken in 64 bits: wrapped at 32, a column far beyond one edge
/// of the map would read the opposite edge.
struct SamplePos {
  float f;
  std::int32_t floor;
};

SamplePos to_sample_space(std::int32_t c, std::int32_t origin, std::uint32_t scale) {
  const std::int64_t d = std::int64_t{c} - origin;
  const float f = static_cast<float>(d) / static_cast<float>(scale);
  return {f, phys::floor_cell(f)};
}

/// `i` clamped to the sample indices 0 to side − 1.
std::size_t index_in(std::int64_t i, std::uint32_t side) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{side} - 1));
}

/// The smaller of two samples where a NaN yields the other (both NaN give NaN).
float min_skipping_nan(float s, float o) {
  if (s != s) return o;
  if (o != o) return s;
  return o < s ? o : s;
}
float max_skipping_nan(float s, float o) {
  if (s != s) return o;
  if (o != o) return s;
  return o > s ? o : s;
}

}  // namespace

std::expected<Map, MapError> Map::create(std::uint32_t side, std::uint32_t scale,
                                         std::int32_t origin_x, std::int32_t origin_z) {
  if (side - 1 >= kMaxSide) return std::unexpected(MapError(map_error::SideOutOfRange{side}));
  if (scale == 0) return std::unexpected(MapError(map_error::ScaleTooSmall{}));
  Map map;
  map.side = side;
  map.scale = scale;
  map.origin_x = origin_x;
  map.origin_z = origin_z;
  map.samples.assign(static_cast<std::size_t>(side) * side, 0.0f);
  return map;
}

bool Map::holds_together() const {
  return side >= 1 && side <= kMaxSide && scale >= 1 &&
         samples.size() == static_cast<std::size_t>(side) * side;
}

float Map::sample(std::int32_t x, std::int32_t z) const {
  const SamplePos px = to_sample_space(x, origin_x, scale);
  const SamplePos pz = to_sample_space(z, origin_z, scale);
  const float tx = px.f - static_cast<float>(px.floor);
  const float tz = pz.f - static_cast<float>(pz.floor);
  const std::size_t x0 = index_in(px.floor, side);
  const std::size_t x1 = index_in(std::int64_t{px.floor} + 1, side);
  const std::size_t z0 = index_in(pz.floor, side);
  const std::size_t z1 = index_in(std::int64_t{pz.floor} + 1, side);
  const float p00 = samples[z0 * side + x0];
  const float p01 = samples[z0 * side + x1];
  const float p10 = samples[z1 * side + x0];
  const float p11 = samples[z1 * side + x1];
  const float a0 = p00 + tx * (p01 - p00);
  const float a1 = p10 + tx * (p11 - p10);
  return a0 + tz * (a1 - a0);
}

detgen::noise::Interval Map::range_over(std::int32_t x_a, std::int32_t x_b, std::int32_t z_a,
                                        std::int32_t z_b) const {
  const std::int32_t fx_lo = to_sample_space(std::min(x_a, x_b), origin_x, scale).floor;
  const std::int32_t fx_hi = to_sample_space(std::max(x_a, x_b), origin_x, scale).floor;
  const std::int32_t fz_lo = to_sample_space(std::min(z_a, z_b), origin_z, scale).floor;
  const std::int32_t fz_hi = to_sample_space(std::max(z_a, z_b), origin_z, scale).floor;
  const std::size_t i0 = index_in(fx_lo, side);
  const std::size_t i1 = index_in(std::int64_t{fx_hi} + 1, side);
  const std::size_t j0 = index_in(fz_lo, side);
  const std::size_t j1 = index_in(std::int64_t{fz_hi} + 1, side);
  noise::Interval r{kInf, -kInf};
  const auto fold = [&r](float s) {
    r.low = min_skipping_nan(r.low, s);
    r.high = max_skipping_nan(r.high, s);
  };
  const std::uint64_t n = std::uint64_t{i1 - i0 + 1} * (j1 - j0 + 1);
  if (n > kMaxRangeScan) {
    for (const float s : samples) fold(s);
    return r;
  }
  for (std::size_t j = j0; j <= j1; ++j) {
    for (std::size_t i = i0; i <= i1; ++i) fold(samples[j * side + i]);
  }
  return r;
}

std::array<std::int32_t, kChunkColumns> Map::heightmap(std::int32_t chunk_x,
                                                       std::int32_t chunk_z) const {
  std::array<std::int32_t, kChunkColumns> heights{};
  const auto base_x = static_cast<std::uint32_t>(chunk_x) * 16u;
  const auto base_z = static_cast<std::uint32_t>(chunk_z) * 16u;
  for (std::uint32_t r = 0; r < 16; ++r) {
    for (std::uint32_t c = 0; c < 16; ++c) {
      const float v =
          sample(static_cast<std::int32_t>(base_x + c), static_cast<std::int32_t>(base_z + r));
      heights[r * 16 + c] = phys::floor_cell(v);
    }
  }
  return heights;
}

void Map::noise(std::uint64_t seed, const detgen::noise::NoiseParams& params, float amplitude) {
  const detgen::noise::Grid2 grid{side,
                                  side,
                                  static_cast<float>(origin_x),
                                  static_cast<float>(origin_z),
                                  static_cast<float>(scale),
                                  static_cast<float>(scale)};
  std::vector<float> values(samples.size());
  // The grid holds side × side samples, the length of `values`.
  (void)detgen::noise::fill_2d(seed, grid, params, values);
  ++revision;
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = values[k] * amplitude;
}

void Map::offset(float by) {
  ++revision;
  for (float& s : samples) s = s + by;
}

void Map::scale_by(float by) {
  ++revision;
  for (float& s : samples) s = s * by;
}

std::expected<void, ClampError> Map::clamp(float low, float high) {
  if (!(high >= low)) return std::unexpected(ClampError(clamp_error::Bounds{low, high}));
  ++revision;
  for (float& s : samples) {
    const float u = s < low ? low : s;  // a NaN sample stays NaN
    s = u > high ? high : u;
  }
  return {};
}

std::expected<void, MapError> Map::blur(std::uint32_t radius) {
  if (radius == 0) return {};
  if (radius >= side) return std::unexpected(MapError(map_error::BlurTooWide{radius, side}));
  const float d = static_cast<float>(2 * std::uint64_t{radius} + 1);
  const std::size_t n = side;
  const std::size_t taps = 2 * std::size_t{radius} + 1;
  // One pass: out[j·n + i] = (Σ over k = 0 … taps − 1, ascending, of rows[k][i]) / d, where
  // rows[k] is the line of samples that offset k − radius reads. The sums of a few dozen
  // outputs are kept at hand while the offsets run, so they stay in registers.
  const auto pass = [n, taps, d](const std::vector<const float*>& rows, float* out) {
    constexpr std::size_t kBlock = 32;
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
      const std::size_t m = std::min(kBlock, n - i0);
      float sum[kBlock] = {};
      for (std::size_t k = 0; k < taps; ++k) {
        const float* src = rows[k] + i0;
        for (std::size_t i = 0; i < m; ++i) sum[i] = sum[i] + src[i];
      }
      for (std::size_t i = 0; i < m; ++i) out[i0 + i] = sum[i] / d;
    }
  };
  std::vector<const float*> rows(taps);
  // The rows along x are made as the rows along z first need them and kept in a ring of as
  // many rows as one output row reads; each output row then goes straight into the samples,
  // whose rows still to be read along x all lie further on. No temporary of the map's size.
  const std::size_t kept = std::min(taps, n);
  std::vector<float> ring(kept * n);
  const auto across = [&](std::size_t t) { return ring.data() + (t % kept) * n; };
  std::vector<float> padded(n + taps - 1);
  std::size_t made = 0;  // rows along x made so far
  for (std::size_t j = 0; j < n; ++j) {
    for (; made <= std::min(n - 1, j + radius); ++made) {
      // Along x: the row padded with its edge samples, so offset k reads it from k.
      const float* row = samples.data() + made * n;
      for (std::size_t p = 0; p < padded.size(); ++p) {
        padded[p] = row[index_in(static_cast<std::int64_t>(p) - radius, side)];
      }
      for (std::size_t k = 0; k < taps; ++k) rows[k] = padded.data() + k;
      pass(rows, across(made));
    }
    // Along z: offset k reads row j + k − radius made along x, the edge rows repeated.
    for (std::size_t k = 0; k < taps; ++k) {
      rows[k] = across(index_in(static_cast<std::int64_t>(j + k) - radius, side));
    }
    pass(rows, samples.data() + j * n);
  }
  ++revision;
  return {};
}

std::expected<void, MapError> Map::combine(const Map& other, CombineMode how) {
  if (other.side != side)
    return std::unexpected(MapError(map_error::ShapeMismatch{side, other.side}));
  ++revision;
  const std::size_t n = std::min(samples.size(), other.samples.size());
  for (std::size_t k = 0; k < n; ++k) {
    const float s = samples[k];
    const float o = other.samples[k];
    switch (how) {
      case CombineMode::Add:
        samples[k] = s + o;
        break;
      case CombineMode::Mul:
        samples[k] = s * o;
        break;
      case CombineMode::Min:
        samples[k] = min_skipping_nan(s, o);
        break;
      case CombineMode::Max:
        samples[k] = max_skipping_nan(s, o);
        break;
    }
  }
  return {};
}

std::expected<void, density::DensityError> Map::fill(const density::Density& program, float y,
                                                     std::uint64_t seed) {
  ++revision;
  const density::Grid3 grid{side,
                            1,
                            side,
                            static_cast<float>(origin_x),
                            y,
                            static_cast<float>(origin_z),
                            static_cast<float>(scale)};
  density::Scratch scratch;
  return program.evaluate_with(seed, grid, samples, scratch);
}

}  // namespace orrvik_core::detgen::map
