// The tick's "entities" phase: the mods' entity steps, the population's movement, the
// dismount reports and the replication of entities to their viewers.
#include "server/tick/context.h"

namespace orrvik_server::tick {

void entities_phase(Context& context, world::World& world, Working& working,
                    std::uint64_t /*tick*/) {
  // Entity steps and movement walk the entity population, replication compares it with
  // what each viewer was sent: none of them can run before the world services have a
  // population (with no entity owned by a mod, the steps lend nothing and call nothing).
  // The dismounts that scripts request arrive through the entity service, which is not
  // there yet either; the reports are those the players phase found.
  if (working.dismounts.empty()) return;
  orrvik_core::script::vm::ScriptVm* vm = script_vm(context);
  with_world_lent(context, world, [&] {
    for (const auto& dismount : working.dismounts) {
      if (vm == nullptr) continue;
      log_hook_failures("mod disabled after an on_dismount failure: {}",
                        vm->dismounted(dismount).failures);
    }
  });
}

}  // namespace orrvik_server::tick
