// Arbitrary bytes as a stored plan: never a crash or a huge allocation; a plan that decodes
// has every extent at least 1, reads back all its cells, tallies, and re-encodes stably.
#include <cstdlib>
#include <span>

#include "core/world/plan.h"
#include "core/base/codec.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_plan {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  using orrvik_core::plan::Plan;
  namespace proto = orrvik_core::proto;
  const auto plan = proto::decode_prefix<Plan>(std::span<const std::uint8_t>(data, size));
  if (!plan) return 0;
  for (const std::uint16_t extent : plan->size) {
    if (extent == 0) std::abort();
  }
  std::size_t cells = 0;
  for (const auto& cell : plan->cells()) {
    (void)cell;
    ++cells;
  }
  if (cells != plan->entries.size()) std::abort();
  (void)plan->tally();
  const auto once = proto::encode_to_vec(*plan);
  const auto again = proto::decode_prefix<Plan>(once);
  if (!again || *again != *plan) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("plan", test_one_input);

}  // namespace fuzz_plan
