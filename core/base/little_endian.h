// Little-endian integers in byte buffers: the byte order of every stored and sent number.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace orrvik_core {

/// The `U` in the first sizeof(U) bytes of `bytes`, low byte first; `bytes` holds at least
/// that many.
template <std::unsigned_integral U>
constexpr U load_le(std::span<const std::uint8_t> bytes) {
  // One unaligned load where the machine's order is already little-endian.
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      U v;
      std::memcpy(&v, bytes.data(), sizeof(U));
      return v;
    }
  }
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
  return v;
}

/// `v` as sizeof(U) bytes, low byte first.
template <std::unsigned_integral U>
constexpr std::array<std::uint8_t, sizeof(U)> le_bytes(U v) {
  std::array<std::uint8_t, sizeof(U)> out{};
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

/// Appends `v` as sizeof(U) bytes, low byte first.
template <std::unsigned_integral U>
void append_le(std::vector<std::uint8_t>& out, U v) {
  // Grown then written in place: GCC 12 -O3 misreads a range insert here as an overflow.
  const std::size_t at = out.size();
  out.resize(at + sizeof(U));
  for (std::size_t i = 0; i < sizeof(U); ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace orrvik_core
