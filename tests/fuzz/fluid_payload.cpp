// Arbitrary bytes through the fluid payload decoder: never a crash or an over-read, and a
// layer that decodes holds only valid words and survives a round trip.
#include <cstdlib>

#include "core/fluid/codec.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_fluid_payload {

using namespace orrvik_core::fluid;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto decoded = codec::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  if (const auto* wet = decoded->wet()) {
    std::uint32_t count = 0;
    for (const Fluid w : wet->words) {
      if (!is_valid(w)) std::abort();
      count += is_wet(w) ? 1 : 0;
    }
    if (count == 0 || count != wet->wet_count) std::abort();
  }
  const auto bytes = codec::encode(*decoded);
  if (bytes.size() > codec::kMaxPayloadBytes) std::abort();
  const auto again = codec::decode(bytes);
  if (!again || *again != *decoded) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("fluid_payload", test_one_input);

}  // namespace fuzz_fluid_payload
