// Lightning bolts: the record sent to clients, its sanitiser and receiving check, and
// the deterministic path and flicker that every client grows from the bolt's seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/fields.h"
#include "core/base/rng.h"
#include "core/base/uuid.h"

namespace orrvik_core::lightning {

/// Furthest a bolt's ends may be from the origin on any axis, in blocks.
inline constexpr double kMaxCoordinate = 64096.0;
/// Longest a bolt may be, in blocks.
inline constexpr double kMaxLength = 4096.0;
/// Most side branches of a bolt.
inline constexpr std::uint8_t kMaxBranches = 8;
/// Longest a bolt lasts, in ticks.
inline constexpr std::uint16_t kMaxTicks = 200;
/// Largest colour component and width of a bolt (each from 0).
inline constexpr float kMaxColour = 2.0f;
inline constexpr float kMaxWidth = 8.0f;
/// Largest reach of a strike, in blocks (from 0).
inline constexpr float kMaxStrikeRadius = 1024.0f;
/// Segments of the main channel and of each branch.
inline constexpr std::size_t kMainSegments = 64;
inline constexpr std::size_t kBranchSegments = 16;
/// Most segments a built path can have: 64 + 8·16.
inline constexpr std::size_t kMaxSegments = kMainSegments + kMaxBranches * kBranchSegments;

/// One bolt as it travels to clients. Wire form: fields in this order (`branches` before
/// `ticks`).
struct Lightning {
  std::array<double, 3> from{};   // start, world block coordinates
  std::array<double, 3> to{};     // end, world block coordinates
  std::uint64_t seed = 0;         // seed of the shape and the flicker
  std::array<float, 3> colour{};  // red, green, blue, each 0..2
  float width = 0;                // width of the main channel, 0..8
  std::uint8_t branches = 0;      // side branches, at most kMaxBranches
  std::uint16_t ticks = 0;        // duration in ticks, 1..kMaxTicks

  static constexpr Fields<&Lightning::from, &Lightning::to, &Lightning::seed, &Lightning::colour,
                          &Lightning::width, &Lightning::branches, &Lightning::ticks>
      fields{};

  /// The receiving side's check: ends within the world's box and at most 4096 blocks
  /// apart (squared distance at most 4096² + 1), colour, width, branches and ticks in range.
  bool is_valid() const;

  bool operator==(const Lightning&) const = default;
};

/// A script's request to strike.
struct Strike {
  std::string domain;  // the domain both ends are in
  Lightning bolt;      // the bolt
  float radius = 0;    // players in `domain` within this distance of `from` receive it, 0..1024
  std::optional<identity::PlayerUuid> player;  // when present, only this player

  bool operator==(const Strike&) const = default;
};

/// Three f32 coordinates, relative to the bolt's `from`.
using Point = std::array<float, 3>;

/// One straight piece of a built path.
struct Segment {
  Point start{};     // start, relative to the bolt's `from`
  Point end{};       // end, relative to the bolt's `from`
  float weight = 0;  // 1 on the main channel, tapering from 0.5 towards 0 along a branch

  bool operator==(const Segment&) const = default;
};

/// Forces a strike into range: ends clamped into the world's box (a non-finite end
/// coordinate takes `from`'s), the end pulled to within 4096 blocks, colour, width,
/// branches, ticks and radius clamped. Never fails, never allocates.
Strike sanitise_lightning(Strike strike);

/// Midpoint displacement of the segment a..b over `passes` passes: 2^passes + 1 points,
/// the first a and the last b. Draws two signed values per pair and pass from `rng`
/// (a bolt's paths use the stream `detgen::StreamRng::from_key(seed)`). The point list
/// doubles with every pass; bolts use 6 and 4.
std::vector<Point> displace(detgen::StreamRng& rng, Point a, Point b, unsigned passes);

/// The bolt's path relative to `from`: 64 main segments of weight 1, then 16 for each
/// branch that was not skipped; at most kMaxSegments (more than 8 branches count as 8).
/// The same bolt always gives the same path.
std::vector<Segment> build_path(const Lightning& bolt);

/// The bolt's brightness t ticks after it struck: 1 at the start, fading to 0.6 at its
/// end with two or three flicker dips; 0 for NaN and at or after `ticks`.
float brightness(const Lightning& bolt, float t);

}  // namespace orrvik_core::lightning
