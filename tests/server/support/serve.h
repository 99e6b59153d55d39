// The client's half of the handshake for the serve task's tests and benchmarks: real
// Ed25519 identities, Hello and the signed answer to a challenge.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/identity/identity.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/session/session.h"

namespace orrvik_server::testing {

/// The identity whose seed is 32 bytes of `n`.
inline orrvik_core::identity::Identity person(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return orrvik_core::identity::Identity::from_seed(seed);
}

inline orrvik_core::proto::ClientMessage hello(
    const orrvik_core::identity::Identity& who, std::string name,
    std::uint32_t protocol = orrvik_core::session::kProtocolVersion) {
  return {orrvik_core::proto::ClientMessage::Hello{protocol, who.public_key().bytes(),
                                                   std::move(name)}};
}

/// The signed answer to `challenge` from a server with `fingerprint`.
inline orrvik_core::proto::ClientMessage answer(
    const orrvik_core::identity::Identity& who,
    const orrvik_core::proto::ServerMessage::Challenge& challenge,
    const orrvik_core::proto::Bytes32& fingerprint) {
  const auto payload = orrvik_core::identity::challenge_payload(
      challenge.nonce, fingerprint, orrvik_core::session::kProtocolVersion);
  orrvik_core::proto::ClientMessage::AuthResponse response;
  response.signature.bytes = who.sign(payload);
  return {response};
}

}  // namespace orrvik_server::testing
