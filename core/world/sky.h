// The universe of the sky: universal positions, the deterministic star catalogue that
// server and clients compute from the world seed, the sky's turn with the time of day,
// and the search for the star best matching a viewing direction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/fields.h"
#include "core/base/rng.h"

namespace orrvik_core::sky {

/// A position in the universe of the sky, in whole blocks.
struct UniversalPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;

  static constexpr Fields<&UniversalPos::x, &UniversalPos::y, &UniversalPos::z> fields{};

  bool operator==(const UniversalPos&) const = default;
};

/// Stars in a catalogue, and the id of the first (ids run from 16 to 2063).
inline constexpr std::size_t kStarCount = 2048;
inline constexpr std::uint32_t kFirstStarId = 16;
/// Radius of the ball the stars lie in, in blocks.
inline constexpr std::int64_t kStarRadius = 1'000'000'000'000'000;
/// Radius of the ball a world's default position is drawn from, and the position used
/// when the draw is exactly the origin.
inline constexpr std::int64_t kWorldRadius = 500'000'000'000'000;
inline constexpr UniversalPos kWorldFallback{250'000'000'000'000, 0, 0};

/// One star of the catalogue.
struct StarRecord {
  UniversalPos position;  // where the star is
  std::uint32_t id = 0;   // index in the catalogue plus 16
  float magnitude = 0;    // in [0, 1): the square of a unit draw, so small values are common
  float warmth = 0;       // in [0, 1): a unit draw

  bool operator==(const StarRecord&) const = default;
};

/// The star best matching a look direction, and how well (1 is dead ahead).
struct StarSighting {
  std::uint32_t id = 0;  // the star's id
  float alignment = 0;   // cosine between the turned view and the star's direction

  bool operator==(const StarSighting&) const = default;
};

/// A point drawn uniformly inside the ball of `radius` blocks around the origin: three
/// signed draws per attempt until they fall inside the unit ball, then scaled and
/// truncated toward zero (saturating).
UniversalPos sample_position(detgen::StreamRng& stream, std::int64_t radius);

/// The 2,048 stars of the world with this seed, identical on every machine.
std::vector<StarRecord> star_catalog(std::uint64_t seed);

/// Cosine and sine of the sky's angle at time of day `t` (t modulo 1, table trigonometry):
/// (1, 0) at 0.25, (0, 1) at 0.5; (0, 0) for a non-finite t.
std::pair<float, float> turn(float t);

/// The star whose direction from `observer` best matches `look` turned by the sky at time
/// `t`. None for a zero or non-finite look, an empty catalogue, or when the observer sits
/// on every star. On equal scores the earlier star wins.
std::optional<StarSighting> star_in_view(std::span<const StarRecord> catalog,
                                         const UniversalPos& observer,
                                         const std::array<float, 3>& look, float t);

/// Where a world sits among the stars when its domain has no position of its own: drawn
/// from the stream "sky:world-position"; never the origin.
UniversalPos default_position(std::uint64_t seed);

}  // namespace orrvik_core::sky
