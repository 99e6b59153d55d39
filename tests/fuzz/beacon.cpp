// Arbitrary datagrams through the beacon decoder: never a crash or an over-read; whatever
// decodes has a valid name, encodes back to the very same bytes, and decodes again.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/proto/discover.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_beacon {

using namespace orrvik_core::discover;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto beacon = Beacon::decode(in);
  // Random bytes seldom carry the magic: also try them as the name of a real beacon.
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto built = Beacon{std::string(name), 90, 47811, 1, 8}.encode();
  if (built.has_value() != check_name(name).has_value()) std::abort();
  if (built) {
    const auto back = Beacon::decode(*built);
    if (!back || back->name != *check_name(name)) std::abort();
  }
  if (!beacon) return 0;
  if (!check_name(beacon->name) || *check_name(beacon->name) != beacon->name) std::abort();
  const auto again = beacon->encode();
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("beacon", test_one_input);

}  // namespace fuzz_beacon
