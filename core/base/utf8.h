// UTF-8 well-formedness, the one check every text from outside passes through.
#pragma once

#include <cstdint>
#include <span>

namespace orrvik_core {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace orrvik_core
