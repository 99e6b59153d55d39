// Arbitrary bytes through the light payload decoder: never a crash or an over-read, and a
// layer that decodes survives a round trip (an evenly lit layer always comes back uniform).
#include <cstdlib>

#include "core/light/codec.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_light_payload {

using namespace orrvik_core::light;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto decoded = codec::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  if (const auto* full = std::get_if<LightLayer::Full>(&decoded->kind())) {
    if (full->words.size() != orrvik_core::kChunkBlocks) std::abort();
    const Light first = full->words.front();
    bool even = true;
    for (const Light w : full->words) even = even && w == first;
    if (even) std::abort();
  }
  const auto again = codec::decode(codec::encode(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("light_payload", test_one_input);

}  // namespace fuzz_light_payload
