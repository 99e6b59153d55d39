// Item icons of blocks drawn as models: a flat-shaded mesh the HUD paints into a slot.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace client::icons {

/// A texture of the interface toolkit, by its id.
using TextureId = std::uint64_t;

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

}  // namespace client::icons
