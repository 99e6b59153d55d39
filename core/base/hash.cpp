#include "core/base/hash.h"

#include <cstring>

#include "blake3.h"

namespace orrvik_core::identity {

namespace {

// BLAKE3 detects the processor's features on its first hash and keeps them in a global it
// writes unguarded: two threads hashing first at once race on it. One hash while the
// program starts, before any thread runs, settles the global.
[[maybe_unused]] const bool kFeaturesDetected = [] {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const std::uint8_t block[65] = {};  // past one block, so the compression runs
  blake3_hasher_update(&hasher, block, sizeof block);
  std::uint8_t out[1];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return true;
}();

}  // namespace

std::array<std::uint8_t, 32> labelled_hash(std::string_view label,
                                           std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, label.data(), label.size());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::vector<std::uint8_t> labelled_bytes(
    std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = label.size();
  for (const auto& part : parts) total += part.size();
  // Sized once and filled with memcpy: GCC 12 at -O3 warns falsely on range inserts here.
  std::vector<std::uint8_t> out(total);
  std::memcpy(out.data(), label.data(), label.size());
  std::size_t at = label.size();
  for (const auto& part : parts) {
    if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
  return out;
}

}  // namespace orrvik_core::identity
