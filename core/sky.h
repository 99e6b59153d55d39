// The universe of the sky: universal positions, the deterministic star catalogue that
// server and clients compute from the world seed, the sky's turn with the time of day,
// and the search for the star best matching a viewing direction.
#pragma once

#include <cstdint>
#include <tuple>

namespace orrvik_core::sky {

/// A position in the universe of the sky, in whole blocks.
struct UniversalPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;

  static constexpr auto fields = std::tuple{&UniversalPos::x, &UniversalPos::y, &UniversalPos::z};

  bool operator==(const UniversalPos&) const = default;
};

}  // namespace orrvik_core::sky
