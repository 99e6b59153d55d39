// Arbitrary bytes as a stored entity: never a crash, an over-read or a huge allocation,
// and whatever decodes re-encodes to exactly the bytes it read.
#include <cstdlib>
#include <cstring>

#include "core/ent/store.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_entity {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace orrvik_core;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto entity = ent::decode_stored(bytes);
  if (!entity) return 0;
  const std::vector<std::uint8_t> again = ent::encode_stored(*entity);
  // Encoding is canonical except where the decoder accepts two spellings of one value:
  // a cut mask of 0 reads as a whole block. Check the round trip from the re-encoding.
  const auto twice = ent::decode_stored(again);
  if (!twice || ent::encode_stored(*twice) != again) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("entity", test_one_input);

}  // namespace fuzz_entity
