// Loading the mods' stores from the world database and flushing their changes to it.
#include "server/storage/store.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "server/world/world.h"

namespace orrvik_server::storage {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kStorageStoreTarget{"orrvik_server::handle"};

}  // namespace

void load_stored(world::World& world, orrvik_core::PoisonableRw<ModStorage>& storage,
                 const std::vector<std::string>& mod_ids) {
  auto store = storage.write();
  if (!store) return;
  for (const std::string& mod_id : mod_ids) {
    auto pairs = world.load_mod_storage(mod_id);
    if (!pairs) {
      log::error(kStorageStoreTarget,
                 fmt::format("could not load storage for mod `{}`: {}", log::escape_control(mod_id),
                             pairs.error().message()));
      continue;
    }
    (*store)->load(mod_id, ModValues(std::make_move_iterator(pairs->begin()),
                                     std::make_move_iterator(pairs->end())));
  }
}

bool flush(world::World& world, orrvik_core::PoisonableRw<ModStorage>& storage) {
  auto store = storage.write();
  if (!store) return false;
  bool all = true;
  for (const ModChanges& mod : (*store)->take_dirty()) {
    const std::string subject =
        fmt::format("storage for mod `{}`", log::escape_control(mod.mod_id));
    auto saved = world.save_mod_storage_changes(mod.mod_id, mod.changes);
    if (saved) {
      world.save_failures.succeeded(subject, kStorageStoreTarget);
      continue;
    }
    all = false;
    world.save_failures.failed(subject, kStorageStoreTarget,
                               fmt::format("could not save {}: {}", subject,
                                           orrvik_core::error_chain_line(saved.error())));
    for (const Change& change : mod.changes) (*store)->mark_dirty(mod.mod_id, change.first);
  }
  return all;
}

}  // namespace orrvik_server::storage
