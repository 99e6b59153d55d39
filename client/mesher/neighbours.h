// What lies beyond each face of a chunk being meshed, as the chunk store hands it over.
#pragma once

#include <array>

#include "core/world/chunk.h"

namespace client::mesher {

/// The six face neighbours of a chunk, numbered 0 to 5 in this order: −x, +x, −y, +y, −z, +z.
/// Neighbour k lies on axis k / 2, on the positive side when k is odd.
struct Neighbours {
  std::array<const orrvik_core::Chunk*, 6> chunks{};  // the held chunk (borrowed), or null
  std::array<bool, 6> summaries{};                    // a summary is held there
};

}  // namespace client::mesher
