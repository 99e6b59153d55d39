// The session's live particles: bursts from mods and the weather's precipitation become
// individual particles here, fly under their own gravity, and die of age or on entering a
// solid cell of the client's chunks. Nothing about them goes back to the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/phys/chunk_source.h"
#include "core/world/material.h"
#include "core/world/particle.h"

namespace client::particles {

/// Most particles alive at once; a burst beyond it spawns only what fits.
inline constexpr std::size_t kMaxLive = 8192;
/// The random state of a new session.
inline constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;
/// Longest time one advance moves the particles by, in seconds: a long frame (a stall, a
/// dragged window) must not fling them through walls.
inline constexpr float kMaxStep = 0.25f;

/// One live particle.
struct Particle {
  std::array<float, 4> colour{};     // red, green, blue (lit at the spawn point), alpha; 0..1
  std::array<double, 3> position{};  // world position, blocks
  std::array<float, 3> velocity{};   // blocks per second
  float gravity = 0;                 // blocks per second², taken off the vertical velocity
  float age = 0;                     // seconds since spawning
  float lifetime = 0;                // seconds it lives
  float sky = 0;                     // 0..1, how open to the sky the spawn point was
  float size = 0;                    // sprite size, blocks
  std::optional<orrvik_core::particle::ContentHash> picture;  // drawn on it; absent: a square
  bool collide = false;                                       // dies on entering a solid cell

  bool operator==(const Particle&) const = default;
};

/// The sprite alpha of `particle`: its own alpha for the first half of its life, then
/// fading linearly to 0 at the end.
float faded_alpha(const Particle& particle);

/// The live particles of a session and the random stream that scatters them.
struct System {
  std::vector<Particle> particles;  // in spawn order, at most kMaxLive
  std::uint64_t state = kSeed;      // never reset: a domain change only empties the list

  /// Adds the particles of `burst` lit by `light` (red, green, blue multipliers) with the
  /// sky openness `sky` (clamped to 0..1; not finite: 1), as many as fit under kMaxLive.
  /// A burst of count 0, or one arriving while the list is full, draws no random numbers.
  void spawn(const orrvik_core::particle::Burst& burst, const std::array<float, 3>& light,
             float sky);

  /// Moves every particle by `dt` seconds (clamped to 0..kMaxStep; NaN moves nothing) and
  /// removes those whose time is up or that entered a cell of a held chunk holding a
  /// material that is neither air nor in `passable` (sorted ascending). A cell of a chunk
  /// that is not held never kills. One pass; the survivors keep their order. Allocates
  /// nothing.
  void advance(const orrvik_core::phys::ChunkSource& chunks,
               std::span<const orrvik_core::MaterialId> passable, float dt);

  /// One draw of the stream: a float in [0, 1) from the top 24 bits of a xorshift64* step.
  float next_unit();
};

}  // namespace client::particles
