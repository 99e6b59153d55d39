// Item icons: every stack the interface shows is painted here, as its flat tile, an
// isometric cube, the cells of a cut shape, a cube of mixed cell materials, or a model
// icon built once per model.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/gui/textures.h"
#include "client/looks/dialog_paint.h"
#include "client/looks/pictures.h"
#include "core/world/block.h"

struct ImDrawList;

namespace orrvik_core::model {
struct Model;
}

namespace client::texture {
struct TileMap;
}

namespace client::icons {

/// A texture of the interface toolkit, by its id.
using TextureId = gui::TextureId;
/// A screen rectangle in points.
using Rect = pictures::Rect;

struct IconVertex {
  std::array<float, 2> position{};  // in the unit square, y downwards
  std::array<float, 2> uv{};
  std::array<std::uint8_t, 4> colour{};

  bool operator==(const IconVertex&) const = default;
};

/// One model icon: a mesh in the unit square, farthest triangles first.
struct ModelIcon {
  std::vector<std::uint32_t> indices;  // three a triangle
  std::vector<IconVertex> vertices;
  TextureId texture = 0;

  bool operator==(const ModelIcon&) const = default;
};

/// The model icon of each material shown as a model; the materials drawn with one model
/// share its icon.
using MaterialIcons = std::map<std::uint16_t, std::shared_ptr<const ModelIcon>>;

/// The icon painter of one frame: a borrowed view of the session's atlas, flat sets and
/// model icons. Absent pointers stand for empty tables.
struct Icons {
  std::optional<TextureId> atlas;                                     // the block atlas
  const texture::TileMap* tiles = nullptr;                            // its tile of each material
  const std::set<std::uint16_t>* flat = nullptr;                      // painted as the flat tile
  const std::map<std::uint16_t, std::string>* names = nullptr;        // for hover texts only
  const std::set<std::uint16_t>* flat_extra = nullptr;                // painted as the flat tile
  const MaterialIcons* models = nullptr;                              // materials shown as models
  const std::map<std::uint16_t, std::string>* hover_lines = nullptr;  // for hover texts only

  /// One stack into `rect`: 27 `cells` paint mixed; else a flat material its tile; else a
  /// material with a non-empty model icon the model; else a cut `mask` its cells; else the
  /// whole cube.
  void paint_stack(ImDrawList& painter, Rect rect, std::uint16_t material, std::uint32_t mask,
                   std::span<const std::uint16_t> cells) const;
  /// The material's tile stretched over `rect`; without an atlas its flat colour with
  /// rounded corners.
  void paint_flat(ImDrawList& painter, Rect rect, std::uint16_t material) const;
  /// A whole cube in the square centred in `rect`.
  void paint_block(ImDrawList& painter, Rect rect, std::uint16_t material) const;
  /// The occupied cells of `mask`, farthest first.
  void paint_cells(ImDrawList& painter, Rect rect, std::uint16_t material,
                   std::uint32_t mask) const;
  /// The non-air cells of a block, each in its own material.
  void paint_mixed(ImDrawList& painter, Rect rect, const orrvik_core::CellMaterials& cells) const;
  /// `icon`'s mesh mapped onto the square centred in `rect`.
  static void paint_model(ImDrawList& painter, Rect rect, const ModelIcon& icon);

  /// The atlas as face painting reads it.
  dialog::AtlasView atlas_view() const;
};

/// The icon of `model` drawn with `texture`: the triangles facing a viewer looking along
/// (−1, −1, −1), shaded by their normal, sorted farthest first (stable), projected like a
/// block with x and z centred and y up from the floor into the unit square (y downwards).
/// Triangles with an index past the vertices are left out.
ModelIcon model_icon(const orrvik_core::model::Model& model, TextureId texture);

/// A copy of `model` with its vertex positions multiplied by `factor`; texture
/// coordinates, triangles, skin and clips are copied as they are. A factor within 2^−23
/// of 1, or one that is not finite, or a model without vertices gives an unchanged copy.
orrvik_core::model::Model scaled(const orrvik_core::model::Model& model, float factor);

}  // namespace client::icons
