#include "core/base/codec.h"

#include <algorithm>

namespace orrvik_core::proto {

bool Reader::varint_u64_run(std::span<std::uint64_t> out) {
  std::size_t i = 0;
  if (!failed_ && in_.size() >= 16) {
    const std::uint8_t* const base = in_.data();
    const std::size_t fast_end = in_.size() - 16;
    std::size_t pos = pos_;
    bool declined = false;
    while (i < out.size() && pos <= fast_end && !declined) {
      // No varint is longer than 10 bytes: this many fit before the quick form's end
      // without checking the position after each.
      const std::size_t end = i + std::min(out.size() - i, (fast_end - pos) / 10 + 1);
      for (; i < end; ++i) {
        const unsigned len = quick_u64(base + pos, out[i]);
        if (len == 0) [[unlikely]] {
          declined = true;
          break;
        }
        pos += len;
      }
    }
    pos_ = pos;
  }
  // The last varints, and any the quick form declines, one at a time.
  for (; i < out.size(); ++i) {
    if (!varint(out[i], 10, 0x01)) return false;
  }
  return true;
}

}  // namespace orrvik_core::proto
