// An Ed25519 key pair made from a fixed seed, for tests that sign documents.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orrvik_core::testing {

struct SigningKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret{};

  explicit SigningKey(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  }
  /// The public key as 64 lower-case hex digits.
  std::string hex() const {
    std::string out;
    for (const auto b : public_key) out += fmt::format("{:02x}", b);
    return out;
  }
  /// The detached signature of `text`.
  std::vector<std::uint8_t> sign(std::string_view text) const {
    std::vector<std::uint8_t> sig(64);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret.data());
    return sig;
  }
};

}  // namespace orrvik_core::testing
