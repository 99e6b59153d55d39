// Maps: square grids of f32 samples laid over the world's horizontal plane and read as a
// continuous field by bilinear interpolation. Mods build them in the world's one-time
// pre-pass with whole-field passes (noise, blur, combine, clamp, a density fill); chunk
// generation reads them back per chunk as heights or through a density program's map
// operation. Every operation gives the same bits on every machine.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/detgen/density.h"
#include "core/detgen/noise.h"
#include "core/base/error.h"

namespace orrvik_core::detgen::map {

/// The largest side of a map, in samples (a map of this side holds 4 MiB of samples).
inline constexpr std::uint32_t kMaxSide = 1024;
/// `range_over` scans at most this many samples; above it answers the whole map's range.
inline constexpr std::uint64_t kMaxRangeScan = 4096;
/// The columns of one chunk, the length of `Map::heightmap`.
inline constexpr std::size_t kChunkColumns = 256;

/// The ways of `Map::combine`.
enum class CombineMode : std::uint8_t { Add, Mul, Min, Max };

namespace map_error {
/// A side of 0 or above `kMaxSide`.
struct SideOutOfRange {
  std::uint32_t side;  // the side asked for
  std::string message() const;
};
/// A scale of 0.
struct ScaleTooSmall {
  std::string message() const;
};
/// Two maps of different sides cannot be combined.
struct ShapeMismatch {
  std::uint32_t side;   // this map's side
  std::uint32_t other;  // the other map's side
  std::string message() const;
};
/// A blur radius not below the side.
struct BlurTooWide {
  std::uint32_t radius;
  std::uint32_t side;
  std::string message() const;
};
}  // namespace map_error

/// The refusals of map operations; the map is unchanged after each.
struct MapError : ErrorOf<map_error::SideOutOfRange, map_error::ScaleTooSmall,
                          map_error::ShapeMismatch, map_error::BlurTooWide> {
  using ErrorOf::ErrorOf;
};

namespace clamp_error {
/// low above high, or either NaN.
struct Bounds {
  float low;
  float high;
  std::string message() const;
};
}  // namespace clamp_error

/// Why `Map::clamp` refused its bounds; the map is unchanged.
struct ClampError : ErrorOf<clamp_error::Bounds> {
  using ErrorOf::ErrorOf;
};

/// A square grid of samples over the horizontal plane. Sample (i, j) stands for world block
/// (origin_x + i·scale, origin_z + j·scale); beyond the square the field continues at the
/// nearest edge. Invariant (`holds_together`): side 1 to 1024, scale at least 1, exactly
/// side² samples. Every operation but `holds_together` presumes it; maps made by `create`
/// and read back by the world database keep it.
struct Map {
  std::uint32_t side = 1;      // samples along each side
  std::uint32_t scale = 1;     // world blocks from one sample to the next, on both axes
  std::int32_t origin_x = 0;   // world block x of sample column 0
  std::int32_t origin_z = 0;   // world block z of sample row 0
  std::vector<float> samples;  // side × side values, sample (i, j) at j·side + i
  std::uint64_t revision = 0;  // raised by one by every operation that rewrites samples

  /// A map of `side` × `side` zeros at revision 0. Errors: `SideOutOfRange` for a side of
  /// 0 or above 1024 (tested first); `ScaleTooSmall` for a scale of 0.
  [[nodiscard]] static std::expected<Map, MapError> create(std::uint32_t side, std::uint32_t scale,
                                                           std::int32_t origin_x,
                                                           std::int32_t origin_z);

  /// Whether the invariant holds (side 1 to 1024, scale at least 1, side² samples).
  bool holds_together() const;

  /// The field at world block column (x, z): bilinear, along x first, then z.
  float sample(std::int32_t x, std::int32_t z) const;
  /// The lowest and highest sample that sampling inside the world-block rectangle (bounds
  /// inclusive, in either order) can read, NaN samples skipped: (+inf, -inf) when every
  /// sample read is NaN. Above `kMaxRangeScan` samples, the whole map's range.
  detgen::noise::Interval range_over(std::int32_t x_a, std::int32_t x_b, std::int32_t z_a,
                                     std::int32_t z_b) const;
  /// The whole heights (floor of the field) of one chunk's columns, index x + 16·z.
  std::array<std::int32_t, kChunkColumns> heightmap(std::int32_t chunk_x,
                                                    std::int32_t chunk_z) const;

  /// Replaces every sample with 2D fractal noise at its world point, times `amplitude`.
  void noise(std::uint64_t seed, const detgen::noise::NoiseParams& params, float amplitude);
  /// Adds `by` to every sample.
  void offset(float by);
  /// Multiplies every sample by `by`.
  void scale_by(float by);
  /// Clamps every sample into [low, high]; NaN samples stay NaN. Errors: `ClampError` when
  /// high is below low or either is NaN (the map is unchanged).
  [[nodiscard]] std::expected<void, ClampError> clamp(float low, float high);
  /// A box blur of `radius` samples, as two separable passes that repeat edge samples.
  /// Radius 0 changes nothing. Errors: `BlurTooWide` when the radius is not below the side.
  [[nodiscard]] std::expected<void, MapError> blur(std::uint32_t radius);
  /// Combines `other` into this map index by index. Errors: `ShapeMismatch` when the sides
  /// differ (scale and origin are not compared).
  [[nodiscard]] std::expected<void, MapError> combine(const Map& other, CombineMode how);
  /// Evaluates `program` with `seed` at every sample's world point on the plane `y`.
  /// `revision` is raised even when the evaluation fails. Errors: the evaluation's
  /// `DensityError` (the samples are unchanged).
  [[nodiscard]] std::expected<void, density::DensityError> fill(const density::Density& program,
                                                                float y, std::uint64_t seed);
};

/// A map with its owner and name, as a VM and the world database trade them.
struct NamedMap {
  std::string mod_id;  // the mod that built it
  std::string name;    // its name within that mod
  Map map;             // shape and samples; revision 1 when read back
};

}  // namespace orrvik_core::detgen::map
