// Item icons of blocks drawn as models: a flat-shaded mesh the HUD paints into a slot.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "client/gui/textures.h"

namespace orrvik_core::model {
struct Model;
}

namespace client::icons {

/// A texture of the interface toolkit, by its id.
using TextureId = gui::TextureId;

struct IconVertex {
  std::array<float, 2> position{};  // in the unit square
  std::array<float, 2> uv{};
  std::array<std::uint8_t, 4> colour{};

  bool operator==(const IconVertex&) const = default;
};

/// One model icon.
struct ModelIcon {
  std::vector<std::uint32_t> indices;
  std::vector<IconVertex> vertices;
  TextureId texture = 0;

  bool operator==(const ModelIcon&) const = default;
};

/// The icon of `model` drawn with `texture`: the triangles that face the viewer from the
/// angle at which a cube is shown in a slot, flat-shaded, back to front, fitted into the
/// unit square (y downwards). Triangles with an index past the vertices are left out.
ModelIcon model_icon(const orrvik_core::model::Model& model, TextureId texture);

/// A copy of `model` made `scale` times as large for drawing as an item: vertex positions,
/// joint translations (rest, inverse bind and animated) scaled alike, so the skinned pose
/// scales with it. A scale that is not finite leaves the size unchanged.
orrvik_core::model::Model scaled(const orrvik_core::model::Model& model, float scale);

}  // namespace client::icons
