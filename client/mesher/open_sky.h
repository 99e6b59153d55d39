// Which sides of a chunk were meshed without their neighbour's light: the world shader fogs
// such vertices as open sky.
#pragma once

#include <cstdint>

namespace client::mesher {

/// Bit axis·2 + positive (−x, +x, −y, +y, −z, +z as bits 0 to 5): the neighbour on that side
/// had no light layer. `ALL` alone: the chunk itself had none. 0: all light was there.
struct OpenSky {
  static constexpr std::uint8_t ALL = 64;

  std::uint8_t bits = 0;

  bool operator==(const OpenSky&) const = default;
};

}  // namespace client::mesher
