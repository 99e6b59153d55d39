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

}  // namespace orrvik_core::proto
