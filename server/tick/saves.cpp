// The tick's closing phases: "unload", "save chunks", "save mod state", "save entities"
// and "saving".
#include "server/tick/context.h"

namespace orrvik_server::tick {

void unload_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                  std::uint64_t /*tick*/) {}
void save_chunks_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                       std::uint64_t /*tick*/) {}
void save_mod_state_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                          std::uint64_t /*tick*/) {}
void save_entities_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                         std::uint64_t /*tick*/) {}
void saving_phase(Context& /*context*/, world::World& /*world*/, Working& /*working*/,
                  std::uint64_t /*tick*/) {}

}  // namespace orrvik_server::tick
