/*
 * Turns a star catalogue into per-bin lists of direction and light for one observer, and works out
 * the starlight along a direction from those lists. Directions lie on an octahedral map cut into
 * square bins; a star is a candidate for every bin whose reach holds it, so a lookup reads a
 * single bin. The bins' geometry is built once and shared by later binnings. Each bin keeps its
 * brightest candidates up to a cap. The GPU side creates its buffers on construction, then bins
 * and uploads again when the catalogue or the position differs from the last build.
 */
#include "client/render/stars.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>
#include <utility>

#include "client/render/gpu/gpu.h"

namespace client::render::clouds {

namespace {

using orrvik_core::sky::StarRecord;
using orrvik_core::sky::UniversalPos;

// Zero has to count as positive: straight down (0, 0, −1) then folds to the map's corner (1, 1),
// whereas a sign of 0 would leave it at (0.5, 0.5), the place of straight up.
float sign_not_zero(float v) {
  return v >= 0.0f ? 1.0f : -1.0f;
}

// round(v × 65535) of v clamped to 0..1; NaN counts as 0.
std::uint32_t unorm16(float v) {
  // fmax and fmin return the operand that is a number, which is what turns NaN into 0; std::clamp
  // would pass it on into the integer cast.
  const float clamped = std::fmin(std::fmax(v, 0.0f), 1.0f);
  return static_cast<std::uint32_t>(clamped * 65535.0f + 0.5f);
}

float smoothstep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// A bin's centre direction and its squared reach.
struct BinReach {
  Vec3 centre;
  float reach2 = 0;
};

// The bins' geometry, which never changes: each bin's centre and reach, and a grid over
// [−1, 1]³ whose every cell lists the bins whose reach may hold a direction in that cell (the
// reach's bounding box, widened a little against rounding, overlaps the cell).
struct BinTable {
  static constexpr int kCells = 24;  // a side of the grid
  static constexpr std::size_t kAllCells = std::size_t{kCells} * kCells * kCells;
  std::array<BinReach, kStarBins> bins{};
  std::array<std::uint32_t, kAllCells + 1> first{};  // into `filed`, per cell
  std::vector<std::uint16_t> filed;                  // bin numbers by cell

  BinTable() {
    constexpr float kSide = float(kStarBinSide);
    // Corners, then edge midpoints, in bin units from the bin's low corner.
    constexpr std::array<std::array<float, 2>, 8> kRim{
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0}, {0.5f, 1}, {0, 0.5f}, {1, 0.5f}}};
    // Bins are numbered row by row, b = row × side + column, and `stars_along` must use the same
    // numbering.
    for (std::uint32_t b = 0; b < kStarBins; ++b) {
      const float u = float(b % kStarBinSide);
      const float v = float(b / kStarBinSide);
      const Vec3 centre = octahedral_direction({(u + 0.5f) / kSide, (v + 0.5f) / kSide});
      float radius = 0;
      for (const auto& rim : kRim) {
        const Vec3 edge = octahedral_direction({(u + rim[0]) / kSide, (v + rim[1]) / kSide});
        radius = std::max(radius, math::length(math::sub(edge, centre)));
      }
      // The margin lets a bin hold stars just outside it whose halo spills in. With the smallest
      // core, 0.0016, and brightness 1, a halo ends at 4 × 0.0016 × 2.5 = 0.016, well within 0.05.
      const float reach = radius + 0.05f;
      bins[b] = {centre, reach * reach};
    }
    // Two passes over each bin's cells: count, then file.
    std::vector<std::uint32_t> counts(kAllCells, 0);
    for (std::uint32_t b = 0; b < kStarBins; ++b) {
      each_cell_of(b, [&](std::size_t c) { ++counts[c]; });
    }
    // Running totals: cell c's bins occupy `filed` from first[c] up to, but not including, first[c
    // + 1].
    for (std::size_t c = 0; c < kAllCells; ++c) first[c + 1] = first[c] + counts[c];
    filed.resize(first[kAllCells]);
    // The counts start again from zero as each cell's write cursor. Bins are filed in ascending
    // order, so every cell's list ascends too.
    std::fill(counts.begin(), counts.end(), 0);
    for (std::uint32_t b = 0; b < kStarBins; ++b) {
      each_cell_of(b, [&](std::size_t c) { filed[first[c] + counts[c]++] = std::uint16_t(b); });
    }
  }

  static int axis_cell(float t) {
    // The clamp puts t = 1, which computes to 24, into the last cell, 23, and pulls in box edges
    // that lie beyond the grid.
    return std::clamp(int(std::floor((t + 1.0f) * 0.5f * float(kCells))), 0, kCells - 1);
  }
  static std::size_t cell_index(int x, int y, int z) {
    return std::size_t((x * kCells + y) * kCells + z);
  }

  // Reads `bins`, so the constructor fills them all before its first call. Both passes must visit
  // the same cells, or the filing would overrun the counted ranges.
  template <class Each>
  void each_cell_of(std::uint32_t b, Each each) const {
    const float reach = std::sqrt(bins[b].reach2) + 1e-3f;
    std::array<int, 3> low{}, high{};
    for (int k = 0; k < 3; ++k) {
      low[std::size_t(k)] = axis_cell(bins[b].centre[std::size_t(k)] - reach);
      high[std::size_t(k)] = axis_cell(bins[b].centre[std::size_t(k)] + reach);
    }
    for (int x = low[0]; x <= high[0]; ++x) {
      for (int y = low[1]; y <= high[1]; ++y) {
        for (int z = low[2]; z <= high[2]; ++z) each(cell_index(x, y, z));
      }
    }
  }

  // Calls `each(bin)` for every bin whose reach holds unit direction `d`, bins ascending.
  template <class Each>
  void bins_reaching(const Vec3& d, Each each) const {
    // The one cell that holds `d` is enough, since a bin is listed in every cell its reach may
    // touch. The list can name bins that miss `d`, hence the exact test on squared distance.
    const auto c = cell_index(axis_cell(d[0]), axis_cell(d[1]), axis_cell(d[2]));
    for (std::uint32_t i = first[c]; i < first[c + 1]; ++i) {
      const BinReach& bin = bins[filed[i]];
      const Vec3 off = math::sub(d, bin.centre);
      if (math::dot(off, off) <= bin.reach2) each(filed[i]);
    }
  }
};

const BinTable& bin_table() {
  static const BinTable table;
  return table;
}

// One star as seen from the observer, before binning.
struct Seen {
  StarEntry entry;
  float brightness = 0;
};

// Gives none for a star exactly at the observer, which has no direction. Subtracting as integers
// before converting keeps small differences exact even where the positions themselves exceed a
// double's 53 bits.
std::optional<Seen> seen_from(const StarRecord& star, const UniversalPos& observer) {
  // Both positions are arbitrary 64-bit values (the observer comes from the server): their
  // difference needs 65 bits.
  const std::array<__int128, 3> delta{__int128{star.position.x} - observer.x,
                                      __int128{star.position.y} - observer.y,
                                      __int128{star.position.z} - observer.z};
  const double dx = double(delta[0]), dy = double(delta[1]), dz = double(delta[2]);
  const double d2 = dx * dx + dy * dy + dz * dz;
  if (!(d2 > 0)) return std::nullopt;
  const double d = std::sqrt(d2);
  const double far = d / kStarHalfDistance;
  // A larger magnitude means a brighter star here, and at kStarHalfDistance its light is halved:
  // magnitude 1 gives 0.5, then √0.5 × 0.82 ≈ 0.58 plus the floor.
  const double apparent = std::clamp(double(star.magnitude) / (far * far + 1), 0.0, 1.0);
  const float brightness =
      std::fmin(std::fmax(float(std::sqrt(apparent) * 0.82 + kStarFloor), 0.0f), 1.0f);
  Seen seen;
  seen.entry.direction = {float(dx / d), float(dy / d), float(dz / d)};
  // Brightness sits in the low 16 bits and warmth in the high 16; the unrounded brightness is kept
  // beside the entry for sorting.
  seen.entry.light = unorm16(brightness) | (unorm16(star.warmth) << 16);
  seen.brightness = brightness;
  return seen;
}

}  // namespace

// Dividing by the sum of absolute values projects `d` onto an octahedron, so `d` need not be of
// unit length but must not be zero. The lower half is folded outward into the square's corners.
std::array<float, 2> octahedral_map(const Vec3& d) {
  const float sum = std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]);
  float px = d[0] / sum, py = d[1] / sum;
  if (d[2] < 0.0f) {
    const float fx = (1.0f - std::fabs(py)) * sign_not_zero(px);
    const float fy = (1.0f - std::fabs(px)) * sign_not_zero(py);
    px = fx;
    py = fy;
  }
  return {px * 0.5f + 0.5f, py * 0.5f + 0.5f};
}

// Inverse of `octahedral_map`: a negative z marks a point in the folded corners. For example, (1,
// 1) gives q = (1, 1) and z = −1, unfolds to (0, 0, −1) and so points straight down.
Vec3 octahedral_direction(std::array<float, 2> uv) {
  float qx = uv[0] * 2.0f - 1.0f, qy = uv[1] * 2.0f - 1.0f;
  const float z = 1.0f - std::fabs(qx) - std::fabs(qy);
  if (z < 0.0f) {
    const float fx = (1.0f - std::fabs(qy)) * sign_not_zero(qx);
    const float fy = (1.0f - std::fabs(qx)) * sign_not_zero(qy);
    qx = fx;
    qy = fy;
  }
  const Vec3 d{qx, qy, z};
  return math::scale(d, 1.0f / std::max(math::length(d), 1e-6f));
}

BinnedStars bin_stars(std::span<const StarRecord> catalogue, const UniversalPos& observer) {
  std::vector<Seen> seen;
  seen.reserve(catalogue.size());
  for (const StarRecord& star : catalogue) {
    if (auto one = seen_from(star, observer)) seen.push_back(*one);
  }
  // Brightest first; ties by direction x (IEEE total order), then catalogue order.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    // Brightness was clamped and cannot be NaN, so this is a valid sort order. The final index
    // tie-break makes it total, which matters because partial_sort is not stable.
    if (seen[a].brightness != seen[b].brightness) return seen[a].brightness > seen[b].brightness;
    const auto x = std::strong_order(seen[a].entry.direction[0], seen[b].entry.direction[0]);
    if (x != 0) return x < 0;
    return a < b;
  };

  // Every star within each bin's reach, filed by bin, stars ascending: two passes over the
  // stars (count, then file) cost less than holding the pairs.
  const BinTable& table = bin_table();
  std::array<std::uint32_t, kStarBins + 1> first{};
  for (const Seen& star : seen) {
    table.bins_reaching(star.entry.direction, [&](std::uint16_t b) { ++first[b + 1]; });
  }
  // Counts were stored one place up so that this sum yields start offsets in place: counts 2, 0, 3
  // become 0, 2, 2, 5.
  for (std::uint32_t b = 0; b < kStarBins; ++b) first[b + 1] += first[b];
  std::vector<std::uint32_t> by_bin(first[kStarBins]);
  std::array<std::uint32_t, kStarBins> fill{};
  for (std::uint32_t i = 0; i < seen.size(); ++i) {
    table.bins_reaching(seen[i].entry.direction,
                        [&](std::uint16_t b) { by_bin[first[b] + fill[b]++] = i; });
  }

  BinnedStars out;
  out.list.reserve(std::min<std::size_t>(by_bin.size(), kMaxStarEntries));
  for (std::uint32_t b = 0; b < kStarBins; ++b) {
    const auto candidates = std::span(by_bin).subspan(first[b], first[b + 1] - first[b]);
    const auto kept = std::min<std::size_t>(candidates.size(), kMaxBinStars);
    // Sorts only the kept front of this bin's own range in `by_bin`; the stars past the cap are
    // left in no particular order and dropped.
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(kept),
                      candidates.end(), before);
    const auto at = out.list.size();
    // A bin that would overflow the list is left out whole and keeps its default record, while
    // later, smaller bins may still fit.
    if (kept == 0 || at + kept > kMaxStarEntries) continue;
    for (std::size_t k = 0; k < kept; ++k) out.list.push_back(seen[candidates[k]].entry);
    out.bins[b] = {std::uint32_t(at), std::uint32_t(kept)};
  }
  return out;
}

Vec3 stars_along(const BinnedStars& binned, const Vec3& direction, float pixel,
                 const std::array<float, 3>& stars) {
  const float visibility = stars[0];
  if (!(visibility > 0.0f)) return {0, 0, 0};
  const float c = stars[1], s = stars[2];
  // Turns the view direction about the z axis by the angle whose cosine is `c` and sine is `s`,
  // into the frame of the binned directions: with c = 0 and s = 1, (1, 0, 0) becomes (0, 1, 0).
  const Vec3 d{direction[0] * c - direction[1] * s, direction[1] * c + direction[0] * s,
               direction[2]};
  const auto uv = octahedral_map(d);
  const auto cell = [](float t) {
    const float clamped = std::fmin(std::fmax(t, 0.0f), 0.99999f);
    return std::min(std::uint32_t(std::floor(clamped * float(kStarBinSide))), kStarBinSide - 1);
  };
  const StarBin& bin = binned.bins[cell(uv[1]) * kStarBinSide + cell(uv[0])];
  // The core grows with the pixel so that a star is not lost between samples: a pixel of 0.01
  // gives 0.009, a pixel of 0.001 stays at 0.0016.
  const float core = std::max(0.0016f, 0.9f * pixel);
  Vec3 light{0, 0, 0};
  for (std::uint32_t i = 0; i < std::min(bin.count, kMaxBinStars); ++i) {
    if (bin.offset + i >= binned.list.size()) break;
    const StarEntry& entry = binned.list[bin.offset + i];
    const Vec3& a = entry.direction;
    // The cross product below is equally short for opposite directions, so without this test a
    // star would also shine at the point opposite it.
    if (!(math::dot(d, a) > 0.0f)) continue;
    const float b = entry.brightness();
    const float w = entry.warmth();
    // The sine of the angle between the two; near zero it resolves tiny angles that a cosine in
    // float would round away.
    const float off = math::length(math::cross(d, a));
    const float radius = core * (1.0f + 1.5f * b);
    const float point = 1.0f - smoothstep(0.0f, radius, off);
    const float halo = 1.0f - smoothstep(0.0f, 4.0f * radius, off);
    // mix(cold, warm, w) as GLSL writes it.
    const Vec3 colour{0.70f * (1.0f - w) + 1.0f * w, 0.80f * (1.0f - w) + 0.86f * w,
                      1.0f * (1.0f - w) + 0.66f * w};
    light = math::add(light, math::scale(colour, b * (point + 0.12f * halo * halo)));
  }
  return math::scale(light, visibility);
}

void upload_stars(gpu::Queue& queue, const gpu::Buffer& bins, const gpu::Buffer& list,
                  const BinnedStars& binned) {
  // The bins are written even when no star is listed, so that the counts of an earlier upload do
  // not remain; old list entries past the new end are not referred to by any bin.
  queue.write_buffer(bins, 0,
                     {reinterpret_cast<const std::uint8_t*>(binned.bins.data()), kStarBinsBytes});
  if (binned.list.empty()) return;
  queue.write_buffer(list, 0,
                     {reinterpret_cast<const std::uint8_t*>(binned.list.data()),
                      binned.list.size() * sizeof(StarEntry)});
}

// Without a device the buffers stay null; `rebuild` then still bins and counts but skips the
// upload.
GpuStarfield::GpuStarfield(const Gpu& gpu) : gpu_(gpu) {
  if (gpu_.device == nullptr) return;
  bins_ = gpu_.device->create_buffer({.label = "star-bins",
                                      .size = kStarBinsBytes,
                                      .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  list_ = gpu_.device->create_buffer({.label = "star-list",
                                      .size = kStarListBytes,
                                      .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
}

void GpuStarfield::set_catalog(std::uint64_t seed) {
  catalogue_ = std::make_shared<const Catalogue>(orrvik_core::sky::star_catalog(seed));
  rebuild();
}

void GpuStarfield::rebuild() {
  if (catalogue_ == nullptr) return;
  // Comparing pointers is enough: the built catalogue is still held, so a new one cannot reuse its
  // address. `set_catalog` therefore always rebuilds, even for the same seed, while a changed
  // `position` takes effect at the next call here.
  if (catalogue_ == built_catalogue_ && position == built_position_) return;
  const BinnedStars binned = bin_stars(*catalogue_, position);
  if (gpu_.queue != nullptr && bins_ != nullptr) upload_stars(*gpu_.queue, *bins_, *list_, binned);
  built_catalogue_ = catalogue_;
  built_position_ = position;
  entries_ = std::uint32_t(binned.list.size());
  ++builds_;
}

}  // namespace client::render::clouds
