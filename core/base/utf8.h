// UTF-8 well-formedness, the one check every text from outside passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orrvik_core {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

/// The length of `text` cut to at most `limit` bytes without splitting a character: a
/// cut that would fall inside one backs off to its first byte.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

/// `text` (well-formed UTF-8) cut to its first `count` characters (Unicode scalar values).
std::string_view utf8_prefix_chars(std::string_view text, std::size_t count);

}  // namespace orrvik_core
