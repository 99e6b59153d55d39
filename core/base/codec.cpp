#include "core/base/codec.h"

namespace orrvik_core::proto {

bool Reader::take_one_byte_run(std::size_t n, std::span<const std::uint8_t>& out) {
  if (failed_ || n > remaining()) return false;
  const std::span<const std::uint8_t> run = in_.subspan(pos_, n);
  std::uint8_t high = 0;
  for (const std::uint8_t b : run) high |= b;
  if (high >= 0x80) return false;
  out = run;
  pos_ += n;
  return true;
}

bool Reader::varint_u64_run(std::span<std::uint64_t> out) {
  std::size_t i = 0;
  if (!failed_ && in_.size() >= 16) {
    const std::uint8_t* const base = in_.data();
    const std::size_t fast_end = in_.size() - 16;
    std::size_t pos = pos_;
    for (; i < out.size() && pos <= fast_end; ++i) {
      const unsigned len = quick_u64(base + pos, out[i]);
      if (len == 0) [[unlikely]]
        break;
      pos += len;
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
