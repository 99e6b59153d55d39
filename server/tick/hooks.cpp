// The tick's "player hooks" phase.
#include "server/tick/context.h"

namespace orrvik_server::tick {

void player_hooks_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                 std::uint64_t /*tick*/) {}

}  // namespace orrvik_server::tick
