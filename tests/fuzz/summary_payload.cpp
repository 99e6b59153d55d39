// Arbitrary bytes through the summary payload decoder: never a crash, an over-read or an
// allocation beyond the level's size, and a summary that decodes survives a round trip.
// Random bytes seldom form a zstd frame, so the input also seeds a real payload whose one
// byte is then damaged, which drives the decompression failures.
#include <cstdlib>

#include "core/rules/lod.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_summary_payload {

using namespace orrvik_core;
using namespace orrvik_core::lod;

void round_trip(const Summary& summary) {
  const auto bytes = codec::encode(summary);
  if (bytes.size() > kMaxPayloadBytes) std::abort();
  const auto again = codec::decode(bytes);
  if (!again || *again != summary) std::abort();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (const auto decoded = codec::decode(in)) {
    if (decoded->samples().size() != cells_of(decoded->level())) std::abort();
    round_trip(*decoded);
  }
  if (size < 3) return 0;

  // Level from the first byte, samples cycled from the rest, a damaged byte and its new value
  // from the second and third.
  const auto level = static_cast<std::uint8_t>(1 + data[0] % kMaxLevel);
  const auto tail = in.subspan(3);
  std::vector<MaterialId> samples(cells_of(level));
  for (std::size_t i = 0; !tail.empty() && i < samples.size(); ++i) {
    samples[i] = static_cast<MaterialId>(tail[i % tail.size()] * 257u);
  }
  const auto summary = Summary::from_parts(level, std::move(samples));
  if (!summary) std::abort();
  round_trip(*summary);
  auto bytes = codec::encode(*summary);
  bytes[data[1] % bytes.size()] ^= static_cast<std::uint8_t>(data[2] | 1);
  if (const auto damaged = codec::decode(bytes)) {
    if (damaged->samples().size() != cells_of(damaged->level())) std::abort();
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("summary_payload", test_one_input);

}  // namespace fuzz_summary_payload
