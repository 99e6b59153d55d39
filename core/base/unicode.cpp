/*
 * Decodes UTF-8 one code point at a time and builds the validity check, the lossy conversion and
 * the white-space searches on that one decoder. Each scan starts at byte 0 and moves on by the
 * decoded length, which is at least 1 even for bad bytes, so it ends on any input. The trims and
 * the search count ill-formed bytes as ordinary text, not as space. The trims return views into
 * the caller's text, which must outlive them.
 */
#include "core/base/unicode.h"

#include <cstdint>

namespace orrvik_core::unicode {

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  std::uint8_t lo = 0x80;  // bounds of the second byte exclude overlongs,
  std::uint8_t hi = 0xBF;  // surrogates and values past U+10FFFF
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF cannot
    // start a sequence, so just the one byte is taken.
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // On failure the length counts only the bytes that fitted so far: E2 82 at the end of the text
    // gives 2, while ED A0 80, a surrogate, stops at A0 and gives 1.
    if (at + k >= text.size()) return {U'\uFFFD', k, false};
    const std::uint8_t b = byte(at + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) return {U'\uFFFD', k, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<std::uint8_t>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Decoded d = decode_at(text, at);
    if (!d.valid) return at;
    at += d.length;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  // Replaced first, so the branches below see only encodable values: U+20AC takes the three-byte
  // one and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Only a first guess at the size: a single bad byte grows into the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (d.valid) {
      out.append(text.substr(at, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += d.length;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_other = false;
  // One forward pass: `begin` stays at the first code point that is not space and `end` moves past
  // each later one, so inner spaces are kept.
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    const bool space = d.valid && is_white_space(d.code_point);
    if (!space) {
      if (!seen_other) begin = at;
      seen_other = true;
      end = at + d.length;
    }
    at += d.length;
  }
  return seen_other ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (!(d.valid && is_white_space(d.code_point))) end = at + d.length;
    at += d.length;
  }
  return text.substr(0, end);
}

std::optional<Span> find_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (d.valid && is_white_space(d.code_point)) return Span{at, d.length};
    at += d.length;
  }
  return std::nullopt;
}

}  // namespace orrvik_core::unicode
