// Arbitrary bytes as a stored zstd frame: never a crash, a hang or a huge allocation, and
// never more output than the bound.
#include <cstdlib>
#include <span>

#include "core/base/frame.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_zstd_frame {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a bound from 0 to 255 KiB, so small bounds are reached often.
  const std::size_t bound = static_cast<std::size_t>(data[0]) * 1024;
  const auto out = orrvik_core::persist::decompress_bounded(std::span(data + 1, size - 1), bound);
  if (out && out->size() > bound) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("zstd_frame", test_one_input);

}  // namespace fuzz_zstd_frame
