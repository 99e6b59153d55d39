// Arbitrary bytes as a chunk blob, or as the payload inside one: never a crash, a hang or
// a huge allocation; a chunk that decodes re-encodes to a blob that decodes to the same parts.
#include <cstdlib>
#include <span>
#include <vector>

#include "core/persist/codec.h"
#include "core/base/frame.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_chunk_blob {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  namespace codec = orrvik_core::persist::codec;
  using orrvik_core::persist::MaterialMap;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> blob;
  if (data[0] % 2 == 0) {
    blob.assign(rest.begin(), rest.end());
  } else {
    // The rest is the payload: reach the parts decoder and the chunk checks directly.
    blob = {static_cast<std::uint8_t>(data[0] % 4 == 1 ? 1 : 0), 0};
    const auto frame = orrvik_core::persist::compress_frame(rest);
    if (!frame) std::abort();
    blob.insert(blob.end(), frame->begin(), frame->end());
  }
  const codec::Dictionary dictionaries[] = {{7, std::vector<std::uint8_t>(64, 0x5A)}};
  const auto map = MaterialMap::identity();
  const auto chunk = codec::decode_chunk({1, 2, 3}, blob, map, dictionaries);
  if (!chunk) return 0;
  const auto again = codec::encode_chunk(*chunk, map);
  if (!again) std::abort();
  const auto back = codec::decode_chunk({1, 2, 3}, *again, map, {});
  if (!back || back->to_parts() != chunk->to_parts()) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("chunk_blob", test_one_input);

}  // namespace fuzz_chunk_blob
