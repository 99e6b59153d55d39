// Particle bursts and badges: the records that carry a script's particle request
// inside the engine and to the clients, their sanitiser and the receiving check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/base/fields.h"
#include "core/base/uuid.h"

namespace orrvik_core::particle {

/// A 32-byte content hash naming a picture.
using ContentHash = std::array<std::uint8_t, 32>;

/// Most particles one burst may ask for.
inline constexpr std::uint16_t kMaxCount = 256;
/// Ranges of the burst's fields.
inline constexpr float kMaxSize = 4.0f;
inline constexpr float kMaxLifetime = 30.0f;
inline constexpr float kMaxVelocity = 64.0f;
inline constexpr float kMaxSpread = 64.0f;
inline constexpr float kMaxArea = 16.0f;
inline constexpr float kMaxGravity = 64.0f;
/// Substitutes for non-finite values.
inline constexpr float kSizeSubstitute = 0.1f;
inline constexpr float kLifetimeSubstitute = 1.0f;
/// Range and substitute of an emission's radius.
inline constexpr float kMaxRadius = 128.0f;
inline constexpr float kRadiusSubstitute = 32.0f;

/// One burst of particles. Wire form: fields in this order; without a texture it takes
/// 70 bytes plus the varint of `count`, with one 102 bytes plus that varint.
struct Burst {
  std::array<double, 3> pos{};           // where the burst starts, in blocks
  std::uint16_t count = 0;               // number of particles, at most kMaxCount
  std::array<std::uint8_t, 4> colour{};  // red, green, blue, alpha
  float size = 0;                        // particle size, 0..4
  float lifetime = 0;                    // particle lifetime, 0..30
  std::array<float, 3> velocity{};       // initial velocity, each -64..64
  float spread = 0;             // scale of a random unit-ball velocity added per particle, 0..64
  std::array<float, 3> area{};  // half-extents of the start box around `pos`, each 0..16
  float gravity = 0;            // gravity acting on the particles, -64..64
  bool collide = false;         // whether particles collide with blocks
  std::optional<ContentHash> texture;  // picture shown; absent for plain coloured particles

  static constexpr Fields<&Burst::pos, &Burst::count, &Burst::colour, &Burst::size,
                          &Burst::lifetime, &Burst::velocity, &Burst::spread, &Burst::area,
                          &Burst::gravity, &Burst::collide, &Burst::texture>
      fields{};

  /// The receiving side's check: every checked field finite and in range. `colour`,
  /// `collide` and `texture` are not checked. A sanitised burst always passes.
  bool is_valid() const;

  bool operator==(const Burst&) const = default;
};

/// A script's request to show a burst to the players of one domain.
struct Emission {
  std::string domain;  // the domain whose players see the burst
  Burst burst;         // the burst itself
  float radius = 0;    // players within this many blocks of `burst.pos`, 0..128
  std::optional<identity::PlayerUuid> player;  // when present, only this player

  bool operator==(const Emission&) const = default;
};

/// Most a badge's count and seconds may be, and its largest size.
inline constexpr std::uint8_t kMaxBadgeCount = 16;
inline constexpr float kMaxBadgeSeconds = 30.0f;
inline constexpr float kMaxBadgeSize = 4.0f;

/// A small picture shown over an entity for a while. Not sanitised: the script API builds
/// it in range and the message validation checks it.
struct Badge {
  std::uint64_t entity = 0;              // id of the entity it is shown over
  ContentHash picture{};                 // the picture shown
  std::uint8_t count = 0;                // the count the script gave, at most 16
  float seconds = 0;                     // how long it stays, 0..30
  float size = 0;                        // its size, 0..4
  std::array<std::uint8_t, 4> colour{};  // tint: red, green, blue, alpha

  static constexpr Fields<&Badge::entity, &Badge::picture, &Badge::count, &Badge::seconds,
                          &Badge::size, &Badge::colour>
      fields{};

  bool operator==(const Badge&) const = default;
};

/// Forces the burst's fields and the radius into range: non-finite positions become 0,
/// the count is capped, floats are clamped or substituted. Domain, player, colour,
/// collide and texture are kept. Never fails, never allocates.
Emission sanitise(Emission emission);

}  // namespace orrvik_core::particle
