#include "client/texture/atlas.h"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace client::texture {
namespace {

constexpr std::size_t kTileTexels = std::size_t{kTileSide} * kTileSide;
constexpr std::size_t kCellTexels = std::size_t{kAtlasCell} * kAtlasCell;
/// Alpha from which a texel counts as opaque in silhouettes and coverage.
constexpr std::uint8_t kOpaqueAlpha = 128;
/// Passes of colour spreading after which the rest of a tile stays as it is.
constexpr int kBleedPasses = 64;
/// The largest alpha scale the coverage search may use, and its number of halvings.
constexpr float kMaxCoverageScale = 32;
constexpr int kCoverageSteps = 8;

using Rgba = std::array<std::uint8_t, 4>;
using TileTexels = std::array<Rgba, kTileTexels>;

/// The 16 × 16 texels that `source` contributes to the atlas, rows top first. A 16 × 16
/// image is read as it is (no copy); a texel its pixel bytes do not reach is opaque
/// magenta, as `to_tile` does for other sizes.
TileTexels tile_texels(const Image& source) {
  if (source.width != kTileSide || source.height != kTileSide) return tile_texels(source.to_tile());
  TileTexels texels;
  texels.fill({255, 0, 255, 255});
  const std::size_t whole = std::min(kTileTexels, source.pixels.size() / 4);
  std::memcpy(texels.data(), source.pixels.data(), whole * 4);
  return texels;
}

TileMask silhouette(const TileTexels& texels) {
  TileMask rows{};
  for (std::uint32_t i = 0; i < kTileSide; ++i) {
    for (std::uint32_t k = 0; k < kTileSide; ++k) {
      if (texels[i * kTileSide + k][3] >= kOpaqueAlpha)
        rows[i] |= static_cast<std::uint16_t>(1u << k);
    }
  }
  return rows;
}

/// Writes `texels` into the cell whose top-left pixel is `cell` in rows `stride` bytes
/// apart: cell pixel p on each axis reads tile texel clamp(p − 8, 0, 15), so the border
/// repeats the nearest edge texel.
void place(std::uint8_t* cell, std::size_t stride, const TileTexels& texels) {
  std::array<Rgba, kAtlasCell> row;
  for (std::uint32_t ty = 0; ty < kTileSide; ++ty) {
    const Rgba* source = &texels[ty * kTileSide];
    std::fill_n(row.begin(), kAtlasBorder, source[0]);
    std::copy_n(source, kTileSide, row.begin() + kAtlasBorder);
    std::fill(row.begin() + kAtlasBorder + kTileSide, row.end(), source[kTileSide - 1]);
    // Tile row ty fills cell row ty + 8, and the first and last also the border rows.
    const std::uint32_t from = ty == 0 ? 0 : ty + kAtlasBorder;
    const std::uint32_t to = ty == kTileSide - 1 ? kAtlasCell : ty + kAtlasBorder + 1;
    for (std::uint32_t y = from; y < to; ++y)
      std::memcpy(cell + y * stride, row.data(), sizeof(row));
  }
}

/// Room for `bytes` pixel bytes, filled later by appending: nothing is written twice. Large
/// buffers ask for huge pages, as the first touch of each small page costs more than the
/// work done on it.
void reserve_pixels(Image& image, std::size_t bytes) {
  image.pixels.reserve(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(image.pixels.data());
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

/// A square region of an image: a tile's cell at some level, clipped to the image.
struct Cell {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

/// Cell of tile `tile` at the level whose cells are `side` texels a side.
Cell cell_of(const Image& level, std::uint32_t per_row, std::uint32_t tile, std::uint32_t side) {
  const std::uint64_t left = std::uint64_t{tile % per_row} * side;
  const std::uint64_t top = std::uint64_t{tile / per_row} * side;
  if (left >= level.width || top >= level.height) return {};
  return Cell{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
              static_cast<std::uint32_t>(std::min<std::uint64_t>(side, level.width - left)),
              static_cast<std::uint32_t>(std::min<std::uint64_t>(side, level.height - top))};
}

std::uint8_t* texel(Image& image, std::uint32_t x, std::uint32_t y) {
  return &image.pixels[(std::size_t{y} * image.width + x) * 4];
}

/// Gives the transparent texels of `cell` the colours of their filled neighbours, one
/// ring per pass, so filtering next to an opaque texel samples its colour and not black.
/// Alpha is never changed. Works on a copy of the cell: its rows lie far apart in the atlas.
void bleed(Image& image, Cell cell) {
  const std::uint32_t w = cell.width, h = cell.height;
  std::array<Rgba, kCellTexels> px;
  std::array<bool, kCellTexels> filled;
  // The texels still unfilled, in scan order: later passes look at these alone.
  std::array<std::uint16_t, kCellTexels> pending;
  std::size_t unfilled = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(&px[y * w], texel(image, cell.left, cell.top + y), w * 4);
    for (std::uint32_t x = 0; x < w; ++x) {
      filled[y * w + x] = px[y * w + x][3] >= 1;
      if (!filled[y * w + x]) pending[unfilled++] = static_cast<std::uint16_t>(y * w + x);
    }
  }
  if (unfilled == 0 || unfilled == std::size_t{w} * h) return;

  // A pass reads only what earlier passes filled: its results are written after the scan.
  struct Recorded {
    std::uint16_t at;
    std::array<std::uint8_t, 3> rgb;
  };
  std::array<Recorded, kCellTexels> recorded;
  for (int pass = 0; pass < kBleedPasses && unfilled > 0; ++pass) {
    std::size_t count_recorded = 0, still = 0;
    for (std::size_t i = 0; i < unfilled; ++i) {
      const std::uint32_t at = pending[i], x = at % w, y = at / w;
      // Left, right, above, below; those outside the cell do not count.
      std::array<std::uint32_t, 3> sum{};
      std::uint32_t count = 0;
      const auto take = [&](bool inside, std::uint32_t from) {
        if (!inside || !filled[from]) return;
        for (int c = 0; c < 3; ++c) sum[c] += px[from][c];
        ++count;
      };
      take(x > 0, at - 1);
      take(x + 1 < w, at + 1);
      take(y > 0, at - w);
      take(y + 1 < h, at + w);
      if (count == 0) {
        pending[still++] = pending[i];
        continue;
      }
      recorded[count_recorded++] = {
          pending[i],
          {static_cast<std::uint8_t>(sum[0] / count), static_cast<std::uint8_t>(sum[1] / count),
           static_cast<std::uint8_t>(sum[2] / count)}};
    }
    if (count_recorded == 0) break;
    for (std::size_t i = 0; i < count_recorded; ++i) {
      std::copy(recorded[i].rgb.begin(), recorded[i].rgb.end(), px[recorded[i].at].begin());
      filled[recorded[i].at] = true;
    }
    unfilled = still;
  }
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(texel(image, cell.left, cell.top + y), &px[y * w], w * 4);
}

/// How many texels of a cell have at least each alpha, to count coverage at many scales
/// without walking the texels again.
class AlphaCounts {
 public:
  AlphaCounts(Image& level, Cell cell) {
    std::array<std::uint32_t, 256> histogram{};
    for (std::uint32_t y = 0; y < cell.height; ++y) {
      const std::uint8_t* row = texel(level, cell.left, cell.top + y);
      for (std::uint32_t x = 0; x < cell.width; ++x) ++histogram[row[x * 4 + 3]];
    }
    for (int a = 255; a >= 0; --a) at_least_[a] = at_least_[a + 1] + histogram[a];
  }

  /// Texels whose alpha scaled by `scale` (capped at 255) is at least 128: the scaled
  /// value grows with alpha, so these are the alphas from the first one that gets there.
  std::uint64_t covered(float scale) const {
    std::uint32_t lo = 0, hi = 256;
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (std::min(static_cast<float>(mid) * scale, 255.0f) >= kOpaqueAlpha)
        hi = mid;
      else
        lo = mid + 1;
    }
    return at_least_[lo];
  }

 private:
  std::array<std::uint32_t, 257> at_least_{};  // [a]: texels with alpha ≥ a
};

/// Raises the alpha of a tile's cell in levels 1 to 5 by the smallest factor (searched
/// up to 32) that brings its share of opaque texels back to level 0's, so alpha-tested
/// leaves and grass do not fade away with distance.
void keep_coverage(std::vector<Image>& chain, std::uint32_t per_row, std::uint32_t tile) {
  // The target share is target / 1024 of the full 32 × 32 cell.
  const std::uint64_t target =
      AlphaCounts(chain[0], cell_of(chain[0], per_row, tile, kAtlasCell)).covered(1);
  if (target == 0) return;
  for (std::size_t l = 1; l < chain.size(); ++l) {
    const std::uint32_t side = kAtlasCell >> l;
    const Cell cell = cell_of(chain[l], per_row, tile, side);
    const AlphaCounts counts(chain[l], cell);
    // Share at `scale` ≥ target / 1024, in integers: count × 1024 ≥ target × side².
    const auto reaches = [&](float scale) {
      return counts.covered(scale) * kCellTexels >= target * side * side;
    };
    if (reaches(1)) continue;
    float scale = kMaxCoverageScale;
    if (reaches(kMaxCoverageScale)) {
      float lo = 1, hi = kMaxCoverageScale;
      for (int step = 0; step < kCoverageSteps; ++step) {
        const float mid = (lo + hi) / 2;
        (reaches(mid) ? hi : lo) = mid;
      }
      scale = hi;
    }
    for (std::uint32_t y = 0; y < cell.height; ++y) {
      std::uint8_t* row = texel(chain[l], cell.left, cell.top + y);
      for (std::uint32_t x = 0; x < cell.width; ++x) {
        std::uint8_t& alpha = row[x * 4 + 3];
        alpha = static_cast<std::uint8_t>(std::min(alpha * scale, 255.0f));
      }
    }
  }
}

/// floor(x / d) for d in 1..1020 as (x × kReciprocal[d]) >> 32: exact while x × d < 2^32,
/// and here x ≤ 255 × 1020.
constexpr std::array<std::uint64_t, 1021> kReciprocal = [] {
  std::array<std::uint64_t, 1021> table{};
  for (std::uint64_t d = 1; d < table.size(); ++d) table[d] = (std::uint64_t{1} << 32) / d + 1;
  return table;
}();

/// Halves `rows` × 2 source rows of even width 2 × `width`, `stride` bytes apart, into
/// `rows` packed rows at `out`: every output texel has all four of its source texels.
void halve_rows(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                std::uint32_t rows, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* p = source + 2 * y * stride;
    const std::uint8_t* q = p + stride;
    for (std::uint32_t x = 0; x < width; ++x, p += 8, q += 8, out += 4) {
      const std::uint32_t a0 = p[3], a1 = p[7], a2 = q[3], a3 = q[7];
      const std::uint32_t alpha = a0 + a1 + a2 + a3;
      if (alpha == 0) {
        for (int c = 0; c < 3; ++c)
          out[c] = static_cast<std::uint8_t>((p[c] + p[4 + c] + q[c] + q[4 + c]) / 4);
      } else {
        const std::uint64_t r = kReciprocal[alpha];
        for (int c = 0; c < 3; ++c)
          out[c] = static_cast<std::uint8_t>(
              ((p[c] * a0 + p[4 + c] * a1 + q[c] * a2 + q[4 + c] * a3) * r) >> 32);
      }
      out[3] = static_cast<std::uint8_t>(alpha / 4);
    }
  }
}

}  // namespace

Atlas Atlas::build(std::span<const std::optional<Image>> slots) {
  std::vector<const Image*> borrowed;
  borrowed.reserve(slots.size());
  for (const std::optional<Image>& slot : slots) borrowed.push_back(slot ? &*slot : nullptr);
  return build_borrowed(borrowed);
}

Atlas Atlas::build_borrowed(std::span<const Image* const> slots) {
  Atlas atlas;
  const std::uint64_t count = std::max<std::uint64_t>(slots.size(), 1);
  while (std::uint64_t{atlas.per_row} * atlas.per_row < count) atlas.per_row *= 2;
  const std::uint32_t side = atlas.per_row * kAtlasCell;
  const std::size_t stride = std::size_t{side} * 4;
  // The canvas reaches 256 MiB at 65,536 slots: it is written once, a row of cells at a
  // time, each row put together in a small buffer (cells without a slot transparent black).
  atlas.image.width = atlas.image.height = side;
  reserve_pixels(atlas.image, stride * side);
  std::vector<std::uint8_t> band(stride * kAtlasCell);
  atlas.tiles.reserve(slots.size());
  atlas.masks.reserve(slots.size());
  const TileTexels missing = tile_texels(Image::missing());
  for (std::size_t first = 0; first < std::size_t{atlas.per_row} * atlas.per_row;
       first += atlas.per_row) {
    if (first + atlas.per_row > slots.size()) std::fill(band.begin(), band.end(), 0);
    for (std::size_t i = first; i < std::min(first + atlas.per_row, slots.size()); ++i) {
      const TileTexels texels = slots[i] ? tile_texels(*slots[i]) : missing;
      atlas.masks.push_back(silhouette(texels));
      place(&band[(i - first) * kAtlasCell * 4], stride, texels);
      atlas.tiles.push_back(static_cast<std::uint32_t>(i));
      atlas.present += slots[i] != nullptr;
    }
    atlas.image.pixels.insert(atlas.image.pixels.end(), band.begin(), band.end());
  }
  atlas.alpha_test.assign(slots.size(), 0);
  return atlas;
}

std::vector<Image> Atlas::mips() const {
  std::vector<Image> chain;
  chain.reserve(kAtlasMipLevels);
  const std::uint32_t side = per_row * kAtlasCell;
  const std::size_t marks = std::min(alpha_test.size(), tiles.size());
  bool banded = image.width == side && image.height == side &&
                image.pixels.size() == std::size_t{side} * side * 4;
  for (std::size_t slot = 0; slot < marks && banded; ++slot) banded = tiles[slot] == slot;
  if (!banded) {
    // Any other shape, as a caller may have made: whole levels, one step after another.
    chain.push_back(image);
    for (std::size_t slot = 0; slot < marks; ++slot) {
      if (alpha_test[slot] != 0)
        bleed(chain[0], cell_of(chain[0], per_row, tiles[slot], kAtlasCell));
    }
    // Stops at 1 × 1: no halving makes anything new after it.
    while (chain.size() < kAtlasMipLevels && (chain.back().width > 1 || chain.back().height > 1))
      chain.push_back(halve(chain.back()));
    for (std::size_t slot = 0; slot < marks; ++slot) {
      if (alpha_test[slot] == 1) keep_coverage(chain, per_row, tiles[slot]);
    }
    return chain;
  }
  // Every step stays inside a tile's cell, so the chain is made one row of cells at a time
  // while it is in cache: copied, spread, halved down to level 5, then its coverage kept.
  for (std::size_t l = 0; l < kAtlasMipLevels; ++l) {
    const std::uint32_t level_side = side >> l;
    chain.push_back(Image{level_side, level_side, {}});
    reserve_pixels(chain.back(), std::size_t{level_side} * level_side * 4);
  }
  std::vector<std::uint8_t> half(std::size_t{side / 2} * 4 * (kAtlasCell / 2));
  const std::size_t band_bytes = std::size_t{side} * 4 * kAtlasCell;
  for (std::uint32_t row = 0; row < per_row; ++row) {
    const std::uint8_t* from = image.pixels.data() + row * band_bytes;
    chain[0].pixels.insert(chain[0].pixels.end(), from, from + band_bytes);
    const std::size_t first = std::size_t{row} * per_row;
    const std::size_t last = std::min<std::size_t>(first + per_row, marks);
    for (std::size_t slot = first; slot < last; ++slot) {
      if (alpha_test[slot] != 0)
        bleed(chain[0], cell_of(chain[0], per_row, tiles[slot], kAtlasCell));
    }
    for (std::size_t l = 1; l < kAtlasMipLevels; ++l) {
      const std::uint32_t rows = kAtlasCell >> l, width = side >> l;
      const std::size_t stride = std::size_t{width} * 8;
      halve_rows(chain[l - 1].pixels.data() + row * 2 * rows * stride, stride, width, rows,
                 half.data());
      chain[l].pixels.insert(chain[l].pixels.end(), half.data(),
                             half.data() + std::size_t{width} * 4 * rows);
    }
    for (std::size_t slot = first; slot < last; ++slot) {
      if (alpha_test[slot] == 1) keep_coverage(chain, per_row, tiles[slot]);
    }
  }
  return chain;
}

Image halve(const Image& level) {
  const std::uint32_t width = std::max(1u, level.width / 2);
  const std::uint32_t height = std::max(1u, level.height / 2);
  Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
  if (level.width == 0 || level.height == 0) return out;  // nothing to average: transparent
  const std::size_t stride = std::size_t{level.width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row0 = &level.pixels[2 * y * stride];
    const bool y1 = 2 * y + 1 < level.height;
    std::uint8_t* q = &out.pixels[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x, q += 4) {
      // The source texels that lie inside the level: 1 to 4 of them.
      std::array<const std::uint8_t*, 4> source;
      std::uint32_t n = 0;
      const bool x1 = 2 * x + 1 < level.width;
      source[n++] = row0 + std::size_t{x} * 8;
      if (x1) source[n++] = row0 + std::size_t{x} * 8 + 4;
      if (y1) {
        source[n++] = row0 + stride + std::size_t{x} * 8;
        if (x1) source[n++] = row0 + stride + std::size_t{x} * 8 + 4;
      }
      std::array<std::uint32_t, 3> weighted{}, plain{};
      std::uint32_t alpha = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = source[i];
        for (int c = 0; c < 3; ++c) {
          weighted[c] += std::uint32_t{p[c]} * p[3];
          plain[c] += p[c];
        }
        alpha += p[3];
      }
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<std::uint8_t>(alpha > 0 ? weighted[c] / alpha : plain[c] / n);
      q[3] = static_cast<std::uint8_t>(alpha / n);
    }
  }
  return out;
}

}  // namespace client::texture
