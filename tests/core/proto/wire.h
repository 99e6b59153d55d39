// Test helpers for wire forms: byte strings written as hex text, and the display text of
// a failed decode or validation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/proto/error.h"
#include "core/proto/message.h"

namespace orrvik_core::testing {

using Bytes = std::vector<std::uint8_t>;

/// "0E 08 0C" -> {0x0E, 0x08, 0x0C}; spaces are ignored.
inline Bytes hex_bytes(std::string_view text) {
  Bytes out;
  int half = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

/// `prefix` followed by `count` copies of `fill`.
inline Bytes with_run(Bytes prefix, std::size_t count, std::uint8_t fill = 0) {
  prefix.insert(prefix.end(), count, fill);
  return prefix;
}

/// `a` followed by `b`.
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// The error text of a failed result, or "ok".
template <class T>
std::string error_text(const std::expected<T, proto::ProtocolError>& result) {
  return result ? std::string("ok") : result.error().message();
}

/// The encoding of a message that must encode; empty (after a test failure) otherwise.
template <class M>
Bytes encoded(const M& message) {
  auto bytes = proto::encode(message);
  EXPECT_TRUE(bytes.has_value()) << error_text(bytes);
  return bytes.value_or(Bytes{});
}

}  // namespace orrvik_core::testing
