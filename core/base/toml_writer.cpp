/*
 * Turns keys, strings and floats into TOML text, each call standing alone and keeping no state.
 * Keys that cannot stand bare go through string(), so both share one set of escapes and one UTF-8
 * check.
 */
#include "core/base/toml_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/float_text.h"
#include "core/base/unicode.h"

namespace orrvik_core::toml_writer {

std::expected<std::string, std::string> key(std::string_view name) {
  // An empty name is not bare and comes out as "". A name such as a.b is quoted, since a bare dot
  // would split it into two keys.
  const bool bare = !name.empty() && name.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_-") == std::string_view::npos;
  if (bare) return std::string(name);
  return string(name);
}

std::expected<std::string, std::string> string(std::string_view text) {
  if (const auto bad = unicode::first_invalid_utf8(text)) {
    return std::unexpected(fmt::format("text is not valid UTF-8 (at byte {})", *bad));
  }
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string float_value(float v) {
  // TOML spells not-a-number in lower case; the debugging form has the rest right.
  if (std::isnan(v)) return "nan";
  return debug_float_text(v);
}

}  // namespace orrvik_core::toml_writer
