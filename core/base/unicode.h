// Text helpers over UTF-8 bytes: code point decoding, the Unicode White_Space set, and the
// lossy conversion that shows paths and names with invalid bytes replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrvik_core::unicode {

/// One decoded code point, or one ill-formed stretch of bytes.
struct Decoded {
  char32_t code_point = 0;  // U+FFFD when `valid` is false
  std::size_t length = 0;   // bytes taken, at least 1
  bool valid = false;       // false: the bytes are the longest ill-formed prefix of a sequence
};

/// Decodes the code point that starts at byte `at` of `text` (`at` < size). An ill-formed
/// sequence takes its maximal subpart, so a lossy conversion gives one U+FFFD for it.
Decoded decode_at(std::string_view text, std::size_t at);

/// The byte offset of the first ill-formed sequence, or none when `text` is valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

/// Appends the UTF-8 bytes of `code_point` (a scalar value; anything else gives U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

/// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

/// A path as users see it: its bytes with ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

/// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t code_point);

/// `text` without the White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);
/// `text` without the White_Space code points at its end.
std::string_view trim_end_white_space(std::string_view text);

/// Where the first White_Space code point of `text` starts and how many bytes it takes,
/// or none when `text` holds none.
struct Span {
  std::size_t at = 0;
  std::size_t length = 0;
};
std::optional<Span> find_white_space(std::string_view text);

}  // namespace orrvik_core::unicode
