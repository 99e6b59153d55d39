// Small painting helpers of the dialogs that other painters share: the count printed on a
// stack, the window size of a prompt, and one face of a cell of a block icon.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <imgui.h>

#include "client/gui/textures.h"

namespace client::dialog {

/// The block texture atlas as icon painting reads it: a square grid of `columns` ×
/// `columns` cells of 32 × 32 pixels, tile t in column t mod `columns`, row t div
/// `columns`, its 16 × 16 texture in the middle of its cell.
struct AtlasView {
  std::optional<gui::TextureId> texture;  // absent until the session adopts an atlas
  std::span<const std::uint32_t> tiles;   // the tile of each material; empty without a table
  std::uint32_t columns = 1;              // tiles per atlas row; 0 is taken as 1

  /// Whether faces and tiles paint from the atlas rather than in flat colours.
  bool usable() const { return texture.has_value() && !tiles.empty(); }
  /// The tile of `material`, tile 0 past the table.
  std::uint32_t tile_of(std::uint16_t material) const;
  /// The texture coordinates of `material`'s 16 × 16 texture: top-left, bottom-right.
  std::pair<ImVec2, ImVec2> uv_of(std::uint16_t material) const;
};

/// The count text of a stack counted in cells (27 to a block): with a cut `mask`, the
/// whole pieces (count ÷ cells of the mask); otherwise blocks, "blocks+cells", or "+cells"
/// below one block.
std::string stack_label(std::uint32_t count, std::uint32_t mask);

/// The window size of a prompt of natural size (`width`, `height`) on a screen of
/// `screen_width` × `screen_height` points that keeps `reserve` points at its bottom free:
/// at least 160 × 120, at most about 4:3 of three quarters of the free height and 90 % of
/// the screen width. Non-finite inputs are taken as 0 where a size results.
std::pair<std::int32_t, std::int32_t> prompt_size(std::int32_t width, std::int32_t height,
                                                  float screen_width, float screen_height,
                                                  float reserve);

/// The flat colour of `material` shaded for `face` (0 top, 1 and 2 the sides): what a
/// face or tile shows without an atlas.
ImU32 flat_colour(std::uint16_t material, std::uint8_t face);

/// Paints one face of a cell: `quad`'s corners in order, textured with `material`'s tile
/// and shaded by `face` (0 top, 1 and 2 the two sides), outlined 1 point wide in black at
/// alpha 90; in the flat colour when the atlas is not usable.
void paint_cell_face(ImDrawList& painter, const std::array<ImVec2, 4>& quad, const AtlasView& atlas,
                     std::uint16_t material, std::uint8_t face);

}  // namespace client::dialog
