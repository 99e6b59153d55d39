// The block texture atlas: one square picture holding a 16 × 16 tile per material id, each
// in a 32 × 32 cell framed by 8 pixels of its own edge texels so that filtering and smaller
// mip levels never pull in a neighbour's colours; and the mip chain the renderer uploads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/texture/image.h"

namespace client::texture {

/// Side of a tile's cell in the atlas, in pixels: the tile and its border.
inline constexpr std::uint32_t kAtlasCell = 32;
/// Width of the border of repeated edge texels around a tile, in pixels.
inline constexpr std::uint32_t kAtlasBorder = (kAtlasCell - kTileSide) / 2;
/// Levels of the mip chain, level 0 included: at the last one a whole cell is one texel.
inline constexpr std::size_t kAtlasMipLevels = 6;

/// A tile's opaque silhouette: row i is the tile's row i from the top, bit k set where the
/// texel in column k has alpha ≥ 128.
using TileMask = std::array<std::uint16_t, kTileSide>;

struct Atlas {
  /// per_row × 32 pixels a side; tile t's cell has its top-left pixel at
  /// ((t mod per_row) × 32, (t div per_row) × 32).
  Image image;
  /// The tile index of each slot, which is the slot's own index.
  std::vector<std::uint32_t> tiles;
  /// One byte a slot, all 0 when built. The caller sets 1 for a tile drawn alpha-tested:
  /// the mip chain then spreads colour into its transparent texels and keeps its coverage
  /// of opaque texels from thinning out in the smaller levels.
  std::vector<std::uint8_t> alpha_test;
  /// The silhouette of each slot's tile.
  std::vector<TileMask> masks;
  /// Slots that held an image.
  std::uint64_t present = 0;
  /// Tiles per row and per column, a power of two.
  std::uint32_t per_row = 1;

  /// An atlas with slot i as tile i: an empty slot gets `Image::missing`, any other image
  /// is reduced with `Image::to_tile`. `per_row` is the smallest power of two whose square
  /// holds every slot (1 for no slots); cells without a slot stay transparent black.
  static Atlas build(std::span<const std::optional<Image>> slots);
  /// The same, with a null pointer for an empty slot: the images are only read, so a caller
  /// that holds them elsewhere need not copy them into slots.
  static Atlas build_borrowed(std::span<const Image* const> slots);

  /// Six levels: level 0 is a copy of `image` with colour spread into the transparent
  /// texels of alpha-tested tiles, each next level the previous one halved with
  /// alpha-weighted averages; alpha-tested tiles then have their alpha raised in levels 1
  /// to 5 so their share of opaque texels stays near level 0's.
  std::vector<Image> mips() const;
};

/// The part of an atlas that outlives it: which tile each material id draws, the tiles'
/// silhouettes (item icons, the held item) and the grid they sit in.
struct TileMap {
  std::vector<std::uint32_t> tiles;  // the tile of each material id
  std::vector<TileMask> masks;       // the silhouette of each tile
  std::uint32_t per_row = 1;         // tiles per atlas row

  bool operator==(const TileMap&) const = default;
};

/// `level` halved: each texel the alpha-weighted average of the up to four source texels
/// it covers (a plain average where all are transparent), alpha their mean; integer
/// arithmetic throughout, remainders dropped.
Image halve(const Image& level);

}  // namespace client::texture
