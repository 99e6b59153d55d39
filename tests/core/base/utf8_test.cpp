// The UTF-8 check every outside text passes through.
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace orrvik_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Codec, Utf8Validation) {
  const std::pair<Bytes, bool> cases[] = {
      {{0xE2, 0x82, 0xAC}, true},         // euro sign
      {{0xF0, 0x9F, 0x98, 0x80}, true},   // emoji
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
      {{0xE2, 0x82}, false},              // cut short
      {{0x80}, false},                    // lone continuation
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(is_valid_utf8(bytes), ok);
}

}  // namespace
}  // namespace orrvik_core
