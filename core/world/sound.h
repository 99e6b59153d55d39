// Sound requests from scripts: play a positioned sound once, or start a looping sound.
// They never travel as such; the server turns them into its own messages after
// sanitising them here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/uuid.h"

namespace orrvik_core::sound {

/// Range and substitute of a sound's hearing distance, in blocks.
inline constexpr float kMaxRadius = 512.0f;
inline constexpr float kRadiusSubstitute = 16.0f;
/// Range and substitute of a sound's volume factor.
inline constexpr float kMaxGain = 8.0f;
inline constexpr float kGainSubstitute = 1.0f;
/// Longest fade of a loop, in ticks.
inline constexpr std::uint32_t kMaxFadeTicks = 1200;

/// A request to play a sound once.
struct Sound {
  std::optional<std::uint64_t> entity;  // entity the sound travels with to the clients
  std::string sound;                    // the sound's id, qualified by its mod
  std::array<double, 3> pos{};          // where it plays, in blocks
  float radius = 0;  // hearing distance in blocks (farther players do not get it), 0..512
  float gain = 0;    // volume factor, 0..8
  std::optional<identity::PlayerUuid> player;  // when present, only this player hears it

  bool operator==(const Sound&) const = default;
};

/// A request to start a looping sound.
struct LoopRequest {
  std::string id;                              // names the loop; a later stop names the same id
  std::string sound;                           // the sound's id, qualified by its mod
  std::array<double, 3> pos{};                 // where it plays, in blocks
  float radius = 0;                            // hearing distance in blocks, 0..512
  float gain = 0;                              // volume factor, 0..8
  std::uint32_t fade_ticks = 0;                // fade time in ticks, at most 1200
  bool everywhere = false;                     // sent to every player regardless of distance
  std::optional<identity::PlayerUuid> player;  // when present, only this player

  bool operator==(const LoopRequest&) const = default;
};

/// Non-finite coordinates become 0; radius and gain are clamped or substituted.
/// Never fails, never allocates.
Sound sanitise(Sound sound);

/// As `sanitise` for position, radius and gain, and caps `fade_ticks`. Never fails,
/// never allocates.
LoopRequest sanitise_loop(LoopRequest loop);

}  // namespace orrvik_core::sound
