// Labelled forms: the hash behind player uuids and successor commitments, and the
// label-first layout of every signed payload.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace orrvik_core::identity {

/// BLAKE3 in its plain mode with a 32-byte output over `label` immediately followed by
/// `bytes` (no separator, no lengths). Cannot fail.
std::array<std::uint8_t, 32> labelled_hash(std::string_view label,
                                           std::span<const std::uint8_t> bytes);

/// `label` followed by each part in order, in one new buffer.
std::vector<std::uint8_t> labelled_bytes(
    std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace orrvik_core::identity
