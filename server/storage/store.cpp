// Loading the mods' stores from the world database and flushing their changes to it.
#include "server/storage/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/log.h"
#include "server/world/world.h"

namespace orrvik_server::storage {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kStorageStoreTarget{"orrvik_server::handle"};

// The row reader of the values left in their rows: its own read-only connection, one call
// at a time. A read that fails is logged and reads as none.
RowReader row_reader(orrvik_core::persist::ModStorageRows rows) {
  struct Reader {
    explicit Reader(orrvik_core::persist::ModStorageRows r) : rows(std::move(r)) {}
    std::mutex mutex;  // the connection's statement cache is used one call at a time
    orrvik_core::persist::ModStorageRows rows;
  };
  auto reader = std::make_shared<Reader>(std::move(rows));
  return [reader](std::string_view mod_id, std::string_view key) -> std::optional<Value> {
    const std::lock_guard lock(reader->mutex);
    auto value = reader->rows.value(mod_id, key);
    if (value) return *std::move(value);
    log::error(kStorageStoreTarget,
               fmt::format("could not read storage for mod `{}`: {}", log::escape_control(mod_id),
                           orrvik_core::error_chain_line(value.error())),
               {{"mod_id", mod_id}});
    return std::nullopt;
  };
}

bool over(Usage held, Usage quota) {
  return held.bytes > quota.bytes || held.keys > quota.keys;
}

}  // namespace

void load_stored(world::World& world, orrvik_core::PoisonableRw<ModStorage>& storage,
                 const std::vector<std::string>& mod_ids) {
  auto store = storage.write();
  if (!store) return;
  const Usage quota = (*store)->quota();
  bool reading_rows = false;  // a row reader is in place
  for (const std::string& mod_id : mod_ids) {
    // A store over its quota keeps at most the quota's bytes of values in memory; the rest
    // are read from their rows when asked for.
    auto pairs = world.load_mod_storage_within(mod_id, quota.bytes);
    const bool left = pairs && std::ranges::any_of(*pairs, [](const StoredPair& p) {
                        return !p.value.has_value();
                      });
    if (left && !reading_rows) {
      auto rows = orrvik_core::persist::ModStorageRows::open(world.db().path());
      if (rows) {
        (*store)->set_row_reader(row_reader(*std::move(rows)));
        reading_rows = true;
      } else {
        // Without a reader the whole store is held, as a store within its quota is.
        log::error(kStorageStoreTarget, fmt::format("could not open a reader of mod storage: {}",
                                                    orrvik_core::error_chain_line(rows.error())));
        pairs = world.load_mod_storage_within(mod_id, UINT64_MAX);
      }
    }
    if (!pairs) {
      log::error(kStorageStoreTarget,
                 fmt::format("could not load storage for mod `{}`: {}", log::escape_control(mod_id),
                             pairs.error().message()));
      continue;
    }
    const Usage held = (*store)->load(mod_id, *std::move(pairs));
    if (over(held, quota)) {
      log::warn(
          kStorageStoreTarget,
          fmt::format("mod `{}` storage holds {} bytes in {} keys, past its quota of {} bytes "
                      "and {} keys: it is kept whole, and may shrink but not grow",
                      log::escape_control(mod_id), held.bytes, held.keys, quota.bytes, quota.keys),
          {{"mod_id", mod_id}});
    }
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
      (*store)->settle(mod.mod_id);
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
