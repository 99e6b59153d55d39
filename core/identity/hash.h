// The labelled hash behind player uuids and successor commitments.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orrvik_core::identity {

/// BLAKE3 in its plain mode with a 32-byte output over `label` immediately followed by
/// `bytes` (no separator, no lengths). Cannot fail.
std::array<std::uint8_t, 32> labelled_hash(std::string_view label,
                                           std::span<const std::uint8_t> bytes);

}  // namespace orrvik_core::identity
