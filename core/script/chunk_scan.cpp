// The chunk scan: a lexer that only tells names, `::`, comments and strings apart.
#include "core/script/chunk_scan.h"

#include <algorithm>

namespace orrvik_core::script::chunk_scan {
namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// At `at` an opening long bracket `[`, `=`*, `[`: answers its level (the number of `=`),
// or -1 when the text there is no long bracket.
int long_bracket_level(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return -1;
  std::size_t i = at + 1;
  while (i < text.size() && text[i] == '=') ++i;
  if (i >= text.size() || text[i] != '[') return -1;
  return static_cast<int>(i - at - 1);
}

// Past the long string or comment whose opening bracket of `level` starts at `at`.
std::size_t skip_long(std::string_view text, std::size_t at, int level) {
  std::size_t i = at + static_cast<std::size_t>(level) + 2;
  for (;;) {
    i = text.find(']', i);
    if (i == std::string_view::npos) return text.size();
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == '=') ++j;
    if (j < text.size() && text[j] == ']' && static_cast<int>(j - i - 1) == level) return j + 1;
    i = j;
  }
}

// Past the quoted string that starts at `at`.
std::size_t skip_quoted(std::string_view text, std::size_t at) {
  const char quote = text[at];
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      i += 2;  // the escaped character, whichever it is, never ends the string
    } else if (c == quote || c == '\n' || c == '\r') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// The name at `at` (after white space), empty when there is none.
std::string_view name_at(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v'))
    ++at;
  std::size_t end = at;
  if (end < text.size() && is_name_start(text[end]))
    while (end < text.size() && is_name_char(text[end])) ++end;
  return text.substr(at, end - at);
}

}  // namespace

Shape scan(std::string_view text) {
  Shape shape;
  bool in_label = false;  // between the two `::` of a label
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      const int level = long_bracket_level(text, i + 2);
      if (level >= 0) {
        i = skip_long(text, i + 2, level);
      } else {
        const std::size_t end = text.find('\n', i);
        i = end == std::string_view::npos ? text.size() : end + 1;
      }
    } else if (c == '"' || c == '\'') {
      i = skip_quoted(text, i);
    } else if (c == '[') {
      const int level = long_bracket_level(text, i);
      i = level >= 0 ? skip_long(text, i, level) : i + 1;
    } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      if (!in_label) {
        ++shape.labels;
        shape.longest_name = std::max(shape.longest_name, name_at(text, i + 2).size());
      }
      in_label = !in_label;
      i += 2;
    } else if (is_name_start(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (word == "goto") {
        ++shape.gotos;
        shape.longest_name = std::max(shape.longest_name, name_at(text, end).size());
      } else if (word == "break") {
        ++shape.breaks;
      }
      i = end;
    } else if (c >= '0' && c <= '9') {
      // A numeral, with its letters (hex digits, exponents), is no name.
      while (i < text.size() && (is_name_char(text[i]) || text[i] == '.')) ++i;
    } else {
      ++i;
    }
  }
  return shape;
}

std::uint64_t compile_work(std::size_t bytes, const Shape& shape,
                           std::uint64_t text_bytes_per_instruction) {
  // Names of up to 40 bytes are interned and compared by address; longer ones byte by
  // byte, a 16-byte step at a time.
  const std::uint64_t per_match = 1 + (shape.longest_name > 40 ? shape.longest_name / 16 : 0);
  const std::uint64_t jumps = shape.labels + shape.gotos + shape.breaks;
  std::uint64_t matches = 0;
  if (__builtin_mul_overflow(std::uint64_t{shape.labels}, jumps, &matches) ||
      __builtin_mul_overflow(matches, per_match, &matches))
    return UINT64_MAX;
  return bytes / text_bytes_per_instruction + matches / kMatchesPerInstruction;
}

}  // namespace orrvik_core::script::chunk_scan
