// Arbitrary rows of `player_keys` and `player_names` (keys of any length and content,
// uuid texts of any bytes, now and then a column of the wrong storage class), loaded as
// the server's start-up loads its identities: never a crash; only a database failure
// fails the load, and everything left out is reported; every loaded name is bound to a
// loaded identity and every active key names one identity; written to another world and
// loaded from there, the registry comes back the same.
#include "core/persist/session_store.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/rows.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_identity_store {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using session::registry::IdentityRegistry;

void clear(persist::WorldDb& db) {
  check(db.connection()
            .execute_batch("DELETE FROM player_keys; DELETE FROM player_names")
            .has_value());
}

std::uint64_t count(persist::WorldDb& db, std::string_view sql) {
  auto st = db.connection().prepare(sql);
  check(st.has_value() && st->step_row().has_value());
  const auto n = st->column_int64(0);
  check(n.has_value() && *n >= 0);
  return static_cast<std::uint64_t>(*n);
}

Cell optional_blob(const std::optional<Bytes>& value) {
  if (!value) return Null{};
  return Blob{*value};
}

/// Key sets compared by their roots and every key's entry.
bool same(const IdentityRegistry& a, const IdentityRegistry& b) {
  if (a.key_sets().size() != b.key_sets().size() || a.names() != b.names()) return false;
  for (const auto& [uuid, set] : a.key_sets()) {
    const auto other = b.key_sets().find(uuid);
    if (other == b.key_sets().end() || other->second.root() != set.root() ||
        other->second.keys() != set.keys()) {
      return false;
    }
  }
  return a.by_key() == b.by_key();
}

void initialize() {
  quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<StoreInput>(data, size);
  persist::WorldDb& db = plain_world(0);
  clear(db);
  for (const KeyRow& row : input.keys) {
    (void)insert_row(
        db.connection(), "player_keys",
        {"uuid", "pubkey", "next_key_hash", "added_at", "added_by_pubkey", "revoked_at"},
        {Text{row.uuid}, Blob{row.pubkey}, optional_blob(row.next_key_hash), row.added_at,
         optional_blob(row.added_by), row.revoked_at ? Cell{*row.revoked_at} : Cell{Null{}}},
        row.damage);
  }
  for (const NameRow& row : input.names) {
    (void)insert_row(db.connection(), "player_names", {"server_name", "uuid"},
                     {Text{row.name}, Text{row.uuid}}, row.damage);
  }

  auto loaded = session::store::load(db);
  if (!loaded) {
    check(loaded.error().is<session::store::store_error::World>());
    return 0;
  }
  // Every stored identity and every binding is loaded or reported.
  auto& [registry, report] = *loaded;
  check(!registry.is_dirty());
  check(report.identities + report.names + report.skipped.size() ==
        count(db, "SELECT COUNT(DISTINCT uuid) FROM player_keys") +
            count(db, "SELECT COUNT(*) FROM player_names"));
  check(registry.key_sets().size() <= report.identities);
  for (const auto& [name, uuid] : registry.names()) check(registry.key_sets().contains(uuid));
  for (const auto& [key, uuid] : registry.by_key()) {
    const auto set = registry.key_sets().find(uuid);
    check(set != registry.key_sets().end());
    const auto entry = set->second.keys().find(key);
    check(entry != set->second.keys().end() && entry->second.is_active());
  }
  for (const auto& [uuid, set] : registry.key_sets()) check(set.uuid() == uuid);

  // The same identities and names, marked, flushed into an empty world and loaded back.
  IdentityRegistry marked;
  for (const auto& [uuid, set] : registry.key_sets()) marked.insert(set);
  for (const auto& [name, uuid] : registry.names()) {
    if (!marked.name_of(uuid)) check(marked.bind_name(name, uuid).has_value());
  }
  persist::WorldDb& copy = plain_world(1);
  clear(copy);
  check(session::store::flush(copy, marked).has_value() && !marked.is_dirty());
  auto back = session::store::load(copy);
  check(back.has_value() && back->second.skipped.empty());
  check(same(back->first, marked));
  return 0;
}

const bool target_added =
    orrvik_core::fuzzing::add_target("identity_store", test_one_input, initialize);

}  // namespace fuzz_identity_store
