// Seeded simplex noise for world generation: 2D and 3D simplex, fractal sums of octaves
// filled over whole grids of sample positions, and interval bounds of the 3D fractal noise
// over a box. Every operation is single precision in a fixed order (no fused multiply-add,
// no reassociation), so the same seed and inputs give the same bits on every machine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::detgen::noise {

/// A 3D grid of sample positions. Sample (a, b, c) lies at f32(a)·step + origin.x (and
/// likewise on y and z, each formed in f32); its output index is a + nx·(b + ny·c).
struct Grid3 {
  std::uint64_t nx = 0;  // samples along x
  std::uint64_t ny = 0;  // samples along y
  std::uint64_t nz = 0;  // samples along z
  float origin_x = 0;    // position of sample (0, 0, 0)
  float origin_y = 0;
  float origin_z = 0;
  float step = 1;  // spacing of samples, the same on every axis

  /// nx·ny·nz, saturating at the u64 maximum (no grid that large can be filled).
  std::uint64_t count() const;
};

/// A 2D grid of sample positions: sample (a, b) lies at (f32(a)·step_x + origin_x,
/// f32(b)·step_y + origin_y); its output index is a + width·b.
struct Grid2 {
  std::uint64_t width = 0;   // samples along x
  std::uint64_t height = 0;  // samples along y
  float origin_x = 0;
  float origin_y = 0;
  float step_x = 1;
  float step_y = 1;

  /// width·height, saturating at the u64 maximum.
  std::uint64_t count() const;
};

/// The fractal parameters of a noise. Defaults belong to the callers.
struct NoiseParams {
  std::uint32_t octaves = 1;  // 0 counts as 1, more than 16 as 16
  float frequency = 1;        // multiplier of the first octave's coordinates
  float lacunarity = 2;       // frequency factor from one octave to the next
  float gain = 0.5f;          // amplitude factor from one octave to the next

  bool operator==(const NoiseParams&) const = default;
};

/// The most octaves a fractal sum takes.
inline constexpr std::uint32_t kMaxOctaves = 16;

/// Coordinates are clamped to ±2^22 before the lattice is found.
inline constexpr float kCoordClamp = std::bit_cast<float>(0x4A800000u);
inline constexpr float kF2 = std::bit_cast<float>(0x3EBB67AEu);    // 0.36602540
inline constexpr float kG2 = std::bit_cast<float>(0x3E58658Cu);    // 0.21132487
inline constexpr float kG2x2 = std::bit_cast<float>(0x3ED8658Cu);  // 0.42264974
inline constexpr float kRadius2 = std::bit_cast<float>(0x3F000000u);
inline constexpr float kScale2 = std::bit_cast<float>(0x42340000u);   // 45
inline constexpr float kF3 = std::bit_cast<float>(0x3EAAAAABu);       // 0.33333334
inline constexpr float kG3 = std::bit_cast<float>(0x3E2AAAABu);       // 0.16666667
inline constexpr float kG3x2 = std::bit_cast<float>(0x3EAAAAABu);     // 0.33333334
inline constexpr float kG3x3 = std::bit_cast<float>(0x3F000000u);     // 0.5
inline constexpr float kRadius3 = std::bit_cast<float>(0x3F19999Au);  // 0.6
inline constexpr float kScale3 = std::bit_cast<float>(0x42000000u);   // 32
/// No single octave of 3D simplex reaches beyond ±SIMPLEX_3D_LIMIT (3.7815001).
inline constexpr float SIMPLEX_3D_LIMIT = std::bit_cast<float>(0x40720419u);
/// Added (wrapping) to the seed's offset from one octave to the next.
inline constexpr std::uint64_t OCTAVE_SEED_STEP = 0x9E3779B97F4A7C15ull;
/// Lattice hash multipliers per axis and the finaliser.
inline constexpr std::uint64_t kHashX = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kHashY = 0xC2B2AE3D27D4EB4Full;
inline constexpr std::uint64_t kHashZ = 0x165667B19E3779F9ull;
inline constexpr std::uint64_t kHashFinal = 0xBF58476D1CE4E5B9ull;
/// The most lattice cells `simplex_3d_bounds` examines before it gives up.
inline constexpr std::uint64_t kMaxBoundCells = 64;

/// A fill's output does not hold one value per grid sample.
class BufferSizeMismatch : public Error {
 public:
  BufferSizeMismatch(std::uint64_t given, std::uint64_t needed) : given(given), needed(needed) {}
  /// "buffer holds {given} samples but the region needs {needed}".
  std::string message() const override;

  std::uint64_t given;   // the output's length
  std::uint64_t needed;  // the grid's sample count
};

/// One octave of 2D simplex noise at (x, y). Pure; NaN coordinates give NaN.
float simplex_2d(std::uint64_t seed, float x, float y);
/// One octave of 3D simplex noise at (x, y, z), within ±SIMPLEX_3D_LIMIT. Pure.
float simplex_3d(std::uint64_t seed, float x, float y, float z);

/// The fractal sum of 2D simplex over `grid`, one value per sample in output order.
/// Errors: `BufferSizeMismatch` when `out` does not hold exactly the grid's sample count
/// (nothing is written).
[[nodiscard]] std::expected<void, BufferSizeMismatch> fill_2d(std::uint64_t seed, const Grid2& grid,
                                                              const NoiseParams& params,
                                                              std::span<float> out);
/// The fractal sum of 3D simplex over `grid`. Errors: as `fill_2d`.
[[nodiscard]] std::expected<void, BufferSizeMismatch> fill_3d(std::uint64_t seed, const Grid3& grid,
                                                              const NoiseParams& params,
                                                              std::span<float> out);
/// As `fill_3d`, each position divided by `stretch` (per axis, positive) before the
/// frequency. Errors: as `fill_2d`.
[[nodiscard]] std::expected<void, BufferSizeMismatch> fill_3d_stretched(
    std::uint64_t seed, const Grid3& grid, const NoiseParams& params,
    const std::array<float, 3>& stretch, std::span<float> out);

/// Fills `out` with samples `first` to `first + out.size() - 1` of the fractal sum over
/// `grid` (in output order), each value exactly as `fill_3d` or, with `stretch`, as
/// `fill_3d_stretched` gives it: the samples keep the grid's own positions, so a grid can
/// be evaluated a range at a time. The caller keeps the range inside the grid.
void fill_3d_range(std::uint64_t seed, const Grid3& grid, const NoiseParams& params,
                   const std::array<float, 3>* stretch, std::uint64_t first, std::span<float> out);

/// As `fill_3d_range` for two noises whose parameters and stretch are the same and whose
/// seeds differ: `out_a` from `seed_a`, `out_b` (at least as long) from `seed_b`, each value
/// exactly as its own fill gives it; the positions, lattice cells and corner falloffs are
/// worked out once for both.
void fill_3d_range_pair(std::uint64_t seed_a, std::uint64_t seed_b, const Grid3& grid,
                        const NoiseParams& params, const std::array<float, 3>* stretch,
                        std::uint64_t first, std::span<float> out_a, std::span<float> out_b);

/// The instruction-set variants of the batch kernels behind the fills that this processor
/// can run, best first; the fills use the first, and "generic" (the build's own target) is
/// always there. Every variant gives the same bits (only the vector width differs); these
/// entry points exist so that tests can hold each variant to that.
std::vector<std::string_view> kernel_variants();
/// `fill_3d` with the named kernel variant; false (nothing written) for an unknown variant
/// or an output of the wrong length.
bool fill_3d_variant(std::string_view variant, std::uint64_t seed, const Grid3& grid,
                     const NoiseParams& params, std::span<float> out);
/// `fill_3d_range_pair` over the whole grid with the named kernel variant; false (nothing
/// written) for an unknown variant or an output of the wrong length.
bool fill_3d_pair_variant(std::string_view variant, std::uint64_t seed_a, std::uint64_t seed_b,
                          const Grid3& grid, const NoiseParams& params,
                          const std::array<float, 3>* stretch, std::span<float> out_a,
                          std::span<float> out_b);
/// `fill_2d` with the named kernel variant; false as for `fill_3d_variant`.
bool fill_2d_variant(std::string_view variant, std::uint64_t seed, const Grid2& grid,
                     const NoiseParams& params, std::span<float> out);

/// A value range: every value of what it bounds lies within [low, high].
struct Interval {
  float low = 0;
  float high = 0;
  bool operator==(const Interval&) const = default;
};

/// Bounds every value that `fill_3d` can give for positions in the box (before the
/// frequency): per octave the one-octave bound, or ±SIMPLEX_3D_LIMIT when there is none.
/// Up to rounding, like the one-octave bound: widen it a little before trusting it.
Interval fractal_3d_bounds(std::uint64_t seed, const NoiseParams& params, float x0, float x1,
                           float y0, float y1, float z0, float z1);
/// Bounds one octave of `simplex_3d` over a box already scaled, or none when the box spans
/// more than `kMaxBoundCells` lattice cells, an end is NaN or no cell ordering can occur in
/// it. Its bits are fixed, so every build and every caller sees the same bound; its falloff
/// is summed otherwise than the noise's, so an end can lie a few units in the last place
/// inside the float values.
std::optional<Interval> simplex_3d_bounds(std::uint64_t seed, float x0, float x1, float y0,
                                          float y1, float z0, float z1);

}  // namespace orrvik_core::detgen::noise
