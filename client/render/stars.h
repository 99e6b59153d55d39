// The star field: the world's star catalogue seen from where the player's domain stands in
// the sky's universe, as directions and apparent brightnesses sorted into 32 × 32 bins over
// an octahedral map of directions, so a pixel of the sky reads only the few stars of its own
// bin (shaders/sky.glsl, `stars_along`). The CPU side (binning, the buffer format, the same
// per-pixel function for checking the shader) and the two storage buffers the cloud pass
// binds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/math.h"
#include "client/render/device.h"
#include "client/render/renderer.h"
#include "core/world/sky.h"

namespace client::render::gpu {
class Buffer;
class Queue;
}  // namespace client::render::gpu

namespace client::render::clouds {

inline constexpr std::uint32_t kStarBinSide = 32;                              // bins a map side
inline constexpr std::uint32_t kStarBins = kStarBinSide * kStarBinSide;        // 1,024
inline constexpr std::uint32_t kMaxBinStars = 64;                              // the brightest kept
inline constexpr std::uint32_t kMaxStarEntries = 24'576;                       // list entries
inline constexpr std::uint64_t kStarBinsBytes = std::uint64_t{kStarBins} * 8;  // 8,192
inline constexpr std::uint64_t kStarListBytes = std::uint64_t{kMaxStarEntries} * 16;  // 393,216
/// Distance at which a star shows half its luminosity (before the square root), blocks.
inline constexpr double kStarHalfDistance = 1e15;
/// The least brightness a star shows with: every star is seen.
inline constexpr float kStarFloor = 0.18f;

/// Bin u + 32 v of the octahedral map: its entries are list[offset, offset + count). An
/// empty bin may hold any offset.
struct StarBin {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;

  bool operator==(const StarBin&) const = default;
};
static_assert(sizeof(StarBin) == 8);

/// One list entry as the GPU reads it (16 bytes): the unit direction from the observer as
/// three floats, then brightness in the low 16 bits and warmth in the high 16 bits of `light`,
/// each round(v × 65535) of v clamped to 0..1.
struct StarEntry {
  Vec3 direction{};
  std::uint32_t light = 0;

  float brightness() const { return float(light & 0xFFFFu) / 65535.0f; }
  float warmth() const { return float(light >> 16) / 65535.0f; }
  bool operator==(const StarEntry&) const = default;
};
static_assert(sizeof(StarEntry) == 16);

/// What `bin_stars` makes: every bin, and the entries the bins point into (at most
/// kMaxStarEntries), bin by bin.
struct BinnedStars {
  std::array<StarBin, kStarBins> bins{};
  std::vector<StarEntry> list;
};

using Catalogue = std::vector<orrvik_core::sky::StarRecord>;

/// A direction of any non-zero length to its place (u, v) on the octahedral square, 0..1 each.
std::array<float, 2> octahedral_map(const Vec3& direction);
/// A place on the octahedral square back to its unit direction (length at least 10⁻⁶ before
/// normalising).
Vec3 octahedral_direction(std::array<float, 2> uv);

/// The catalogue seen from `observer`, binned: each star's offset from the observer (exact in
/// 128-bit integers, then in doubles, so any two 64-bit positions give a finite direction; a
/// star at the observer is skipped) gives its direction and its brightness
/// √(luminosity / ((d / 10¹⁵)² + 1)) × 0.82 + 0.18. A bin takes every star within its reach
/// (chord distance from its centre: its farthest corner or edge midpoint plus 0.05, so a
/// star near a border is in several bins), brightest first (ties: direction x ascending, then
/// catalogue order), at most 64; a bin whose stars would pass 24,576 entries stays empty.
BinnedStars bin_stars(std::span<const orrvik_core::sky::StarRecord> catalogue,
                      const orrvik_core::sky::UniversalPos& observer);

/// The light the stars add along unit view direction `direction`: what `stars_along` of
/// shaders/sky.glsl computes per pixel, for checking it. `stars` is the shader's vector:
/// visibility, then cosine and sine of the sky's turn; `pixel` the pixel angle in radians.
Vec3 stars_along(const BinnedStars& binned, const Vec3& direction, float pixel,
                 const std::array<float, 3>& stars);

/// Writes all bins (kStarBinsBytes at offset 0 of `bins`) and, when there is one, the list
/// (16 bytes an entry at offset 0 of `list`). Failures go to the device's error handler as
/// "Queue::write_buffer".
void upload_stars(gpu::Queue& queue, const gpu::Buffer& bins, const gpu::Buffer& list,
                  const BinnedStars& binned);

/// The star field the cloud pass holds and binds: the shared catalogue, the observer
/// (`position`, written by the session) and the buffers "star-bins" and "star-list", which
/// hold zeros (every bin empty) until the first rebuild.
class GpuStarfield final : public Starfield {
 public:
  /// Creates the two buffers on `gpu`'s device; without a device (the stand-in renderer)
  /// there are none and rebuilds only bin.
  explicit GpuStarfield(const Gpu& gpu);

  /// Builds the catalogue of world seed `seed`, shares it (releasing the old one) and
  /// rebuilds.
  void set_catalog(std::uint64_t seed);
  /// Bins the catalogue for `position` and uploads it; nothing without a catalogue, or when
  /// neither the catalogue nor the position changed since the last rebuild.
  void rebuild() override;

  const std::shared_ptr<gpu::Buffer>& bins() const { return bins_; }
  const std::shared_ptr<gpu::Buffer>& list() const { return list_; }
  const std::shared_ptr<const Catalogue>& catalogue() const { return catalogue_; }
  /// List entries the last rebuild wrote.
  std::uint32_t entries() const { return entries_; }
  /// Rebuilds that binned, since construction.
  std::uint64_t builds() const { return builds_; }

 private:
  Gpu gpu_;
  std::shared_ptr<gpu::Buffer> bins_;
  std::shared_ptr<gpu::Buffer> list_;
  std::shared_ptr<const Catalogue> catalogue_;
  std::shared_ptr<const Catalogue> built_catalogue_;  // what the last rebuild binned
  orrvik_core::sky::UniversalPos built_position_;     // and from where
  std::uint32_t entries_ = 0;
  std::uint64_t builds_ = 0;
};

}  // namespace client::render::clouds
