/*
 * Computes a BLAKE3 hash over a label and the bytes after it.
 */
#include "core/identity/hash.h"

#include "blake3.h"

namespace orrvik_core::identity {

std::array<std::uint8_t, 32> labelled_hash(std::string_view label,
                                           std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // Successive updates hash as one joined input, so order matters and no combined buffer is
  // needed.
  blake3_hasher_update(&hasher, label.data(), label.size());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace orrvik_core::identity
