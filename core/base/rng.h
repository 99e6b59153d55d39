// Deterministic random streams: xoshiro256++ keyed by a 64-bit seed, a position and a
// text label, so that every random choice that must repeat comes out the same on every
// machine. Streams with different keys are unrelated; drawing from one never shifts another.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>

namespace orrvik_core::detgen {

/// Labels of the streams the engine keys itself. A mod's own stream is labelled with the
/// name the mod gives it.
namespace labels {
/// Three blocks of a chunk per tick; seed = world seed + tick, position = the chunk.
inline constexpr std::string_view kRandomTick = "engine:random_tick";
/// The crumble order of a dug block's cells; seed = world seed, position = the block.
inline constexpr std::string_view kDigCrumble = "dig:crumble";
/// The star catalogue; seed = world seed, position (0, 0, 0).
inline constexpr std::string_view kSkyStars = "sky:stars";
/// The world's own place among the stars; seed = world seed, position (0, 0, 0).
inline constexpr std::string_view kSkyWorldPosition = "sky:world-position";
/// Message loss of the link impairment tool; seed = the impairment's seed, (0, 0, 0).
inline constexpr std::string_view kLinkLoss = "link:loss";
/// Structure scattering; seed = world seed ^ the scatter's salt, position = the square.
inline constexpr std::string_view kScatter = "scatter";
}  // namespace labels

/// Key word of a lightning bolt's brightness flicker is the bolt's seed ^ this value
/// (the ASCII letters "lightnin" read as one big-endian number); its path uses the seed.
inline constexpr std::uint64_t kLightningFlickerSalt = 0x6c696768746e696eull;

/// FNV-1a-64 of `label`'s bytes; an empty label gives the offset basis.
constexpr std::uint64_t label_hash(std::string_view label) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV offset basis
  for (const char c : label) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;  // FNV prime
  }
  return h;
}

/// The SplitMix64 increment (gamma), added before every mix.
inline constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

/// SplitMix64's finaliser applied to v + gamma.
constexpr std::uint64_t mix(std::uint64_t v) {
  std::uint64_t z = v + kGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

/// Anything with signed 32-bit `x`, `y`, `z` (a chunk or block position).
template <class P>
concept GridPosition = requires(const P& p) {
  { p.x } -> std::convertible_to<std::int32_t>;
  { p.y } -> std::convertible_to<std::int32_t>;
  { p.z } -> std::convertible_to<std::int32_t>;
};

/// One deterministic random stream: four state words, owning nothing, copied freely and
/// used by one thread at a time. It is never stored or sent; each user keys its own.
class StreamRng {
 public:
  /// Keys a stream by seed, position and label (the label's bytes; it may be empty).
  /// Each coordinate enters the key as its 32-bit pattern zero-extended, so -1 is
  /// 0x00000000FFFFFFFF. Never fails.
  StreamRng(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z,
            std::string_view label);

  /// Keys a stream by seed, a chunk or block position and a label.
  template <GridPosition P>
  StreamRng(std::uint64_t seed, const P& pos, std::string_view label)
      : StreamRng(seed, pos.x, pos.y, pos.z, label) {}

  /// The expansion step alone, for callers that hold one key word: the state is the
  /// first four outputs of SplitMix64 started at `key`.
  static StreamRng from_key(std::uint64_t key);

  /// The next 64-bit output (one xoshiro256++ step).
  std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  /// A multiple of 2^-24 in [0, 1): the top 24 bits of one step. 1.0 never occurs.
  float next_f32() { return static_cast<float>(next_u64() >> 40) * 0x1p-24f; }

  /// Exactly uniform in [0, n) by rejection: one or more steps, none when `n` is 0
  /// (which returns 0). For n = 1 one step is still taken and the result is 0.
  std::uint64_t below(std::uint64_t n);

  /// True with even odds: the top bit of one step.
  bool next_bool() { return (next_u64() >> 63) != 0; }

  /// The state words s0, s1, s2, s3.
  std::array<std::uint64_t, 4> state() const { return s_; }

  friend bool operator==(const StreamRng&, const StreamRng&) = default;

 private:
  explicit StreamRng(const std::array<std::uint64_t, 4>& s) : s_(s) {}

  static constexpr std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }

  std::array<std::uint64_t, 4> s_;
};

}  // namespace orrvik_core::detgen
