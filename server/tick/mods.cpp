// The tick's "mods" phase.
#include "server/tick/context.h"

namespace orrvik_server::tick {

void mods_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                 std::uint64_t /*tick*/) {}

}  // namespace orrvik_server::tick
