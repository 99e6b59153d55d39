// The tick's "placing" phase.
#include "server/tick/context.h"

namespace orrvik_server::tick {

void placing_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                 std::uint64_t /*tick*/) {}

}  // namespace orrvik_server::tick
