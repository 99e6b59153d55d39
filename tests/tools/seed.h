// The player's key seed as the end-to-end scripts pass it: 64 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orrvik_tools {

/// The 32 bytes of `text`, or none unless it is exactly 64 lower-case hex digits.
inline std::optional<std::array<std::uint8_t, 32>> parse_seed(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (char c : text.substr(2 * i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

}  // namespace orrvik_tools
