// FNV-1a over whole words: the hash of the in-memory tables whose keys are a few words.
#pragma once

#include <cstdint>

namespace orrvik_core {

/// The 64-bit FNV-1a offset basis and prime.
inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

/// `hash` with one more word folded in.
[[nodiscard]] constexpr std::uint64_t fnv_mix(std::uint64_t hash, std::uint64_t word) {
  return (hash ^ word) * kFnvPrime;
}

}  // namespace orrvik_core
