#include "core/base/rng.h"

namespace orrvik_core::detgen {

namespace {

/// Reduces seed, position and label to the one key word that `from_key` expands.
std::uint64_t key_of(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z,
                     std::string_view label) {
  std::uint64_t k = mix(seed ^ label_hash(label));
  for (const std::int32_t c : {x, y, z}) {
    // Zero-extended, not sign-extended: -1 enters as 0x00000000FFFFFFFF.
    const std::uint64_t bits = static_cast<std::uint32_t>(c);
    k ^= mix(k ^ bits);
  }
  return k;
}

}  // namespace

StreamRng::StreamRng(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z,
                     std::string_view label)
    : StreamRng(from_key(key_of(seed, x, y, z, label))) {}

StreamRng StreamRng::from_key(std::uint64_t key) {
  return StreamRng(std::array<std::uint64_t, 4>{mix(key), mix(key + kGamma), mix(key + 2 * kGamma),
                                                mix(key + 3 * kGamma)});
}

std::uint64_t StreamRng::below(std::uint64_t n) {
  if (n == 0) return 0;
  // Products whose low word falls under 2^64 mod n would make some results likelier.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(p) >= threshold) return static_cast<std::uint64_t>(p >> 64);
  }
}

}  // namespace orrvik_core::detgen
