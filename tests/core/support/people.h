// Deterministic identities and uuids for the identity, registry and store tests.
#pragma once

#include <array>
#include <cstdint>

#include "core/identity/identity.h"

namespace orrvik_core::testing {

/// The identity whose seed is 32 bytes of `n`: the same key pair in every run.
inline identity::Identity person(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return identity::Identity::from_seed(seed);
}

/// A uuid of 32 bytes of `n` (not derived from any key).
inline identity::PlayerUuid uuid_n(std::uint8_t n) {
  identity::PlayerUuid u;
  u.bytes.fill(n);
  return u;
}

}  // namespace orrvik_core::testing
