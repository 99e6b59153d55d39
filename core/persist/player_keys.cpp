// Players' authorised keys (`player_keys`) and per-server names (`player_names`). Rows
// are never deleted from `player_keys`: a revocation only sets `revoked_at`.
#include "core/persist/world_db.h"

namespace orrvik_core::persist {
// Adding a key the player already has changes only its `next_key_hash`. The first `added_at` and
// `added_by_pubkey` stay, and so does `revoked_at`: a key added at 100, revoked at 200 and added
// again at 300 still reads as added at 100 and revoked. Only `clear_player_key_revocation` lifts
// that.
WorldResult<void> WorldDb::add_player_key(
    std::string_view uuid, std::span<const std::uint8_t> pubkey,
    std::optional<std::span<const std::uint8_t>> next_key_hash, std::int64_t added_at,
    std::optional<std::span<const std::uint8_t>> added_by_pubkey) {
  auto upsert = ORRVIK_TRY(conn_.prepare(
      "INSERT INTO player_keys (uuid, pubkey, next_key_hash, added_at, added_by_pubkey) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(uuid, pubkey) DO UPDATE SET next_key_hash = excluded.next_key_hash"));
  ORRVIK_TRY(upsert.bind_all(uuid, pubkey, next_key_hash, added_at, added_by_pubkey));
  ORRVIK_TRY(upsert.execute());
  return {};
}

// Revoking a key twice keeps the later time. A key with no row changes nothing and still returns
// success, because the row count is not looked at.
WorldResult<void> WorldDb::revoke_player_key(std::string_view uuid,
                                             std::span<const std::uint8_t> pubkey,
                                             std::int64_t revoked_at) {
  auto update = ORRVIK_TRY(
      conn_.prepare("UPDATE player_keys SET revoked_at = ?3 WHERE uuid = ?1 AND pubkey = ?2"));
  ORRVIK_TRY(update.bind_all(uuid, pubkey, revoked_at));
  ORRVIK_TRY(update.execute());
  return {};
}

// The key becomes active again in its old row, and the time of the revocation is lost. A missing
// or unrevoked key matches no row, which is also success.
WorldResult<void> WorldDb::clear_player_key_revocation(std::string_view uuid,
                                                       std::span<const std::uint8_t> pubkey) {
  auto update =
      ORRVIK_TRY(conn_.prepare("UPDATE player_keys SET revoked_at = NULL "
                               "WHERE uuid = ?1 AND pubkey = ?2 AND revoked_at IS NOT NULL"));
  ORRVIK_TRY(update.bind_all(uuid, pubkey));
  ORRVIK_TRY(update.execute());
  return {};
}

// Revoked keys are included, so a caller that wants only active ones must check `revoked_at`. The
// second sort column fixes the order of keys added at the same time; an unknown uuid gives an
// empty list.
WorldResult<std::vector<StoredPlayerKey>> WorldDb::all_player_keys(std::string_view uuid) {
  auto select = ORRVIK_TRY(
      conn_.prepare("SELECT pubkey, next_key_hash, added_at, added_by_pubkey, revoked_at "
                    "FROM player_keys WHERE uuid = ?1 ORDER BY added_at, pubkey"));
  ORRVIK_TRY(select.bind_text(1, uuid));
  std::vector<StoredPlayerKey> rows;
  while (ORRVIK_TRY(select.step())) {
    StoredPlayerKey row;
    // Column numbers count from 0 in the order of the SELECT list, while bound parameters count
    // from 1; a change to that list must be followed here.
    row.pubkey = ORRVIK_TRY(select.column_blob(0));
    row.next_key_hash = ORRVIK_TRY(select.column_optional_blob(1));
    row.added_at = ORRVIK_TRY(select.column_int64(2));
    row.added_by_pubkey = ORRVIK_TRY(select.column_optional_blob(3));
    row.revoked_at = ORRVIK_TRY(select.column_optional_int64(4));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A player with three keys appears once. Players whose keys are all revoked are listed too, since
// the query does not look at `revoked_at`.
WorldResult<std::vector<std::string>> WorldDb::all_player_uuids() {
  auto select = ORRVIK_TRY(conn_.prepare("SELECT DISTINCT uuid FROM player_keys ORDER BY uuid"));
  std::vector<std::string> uuids;
  while (ORRVIK_TRY(select.step())) uuids.push_back(ORRVIK_TRY(select.column_text(0)));
  return uuids;
}

// Setting a name that is already bound moves it to `uuid` without an error, and the former holder
// is not reported.
WorldResult<void> WorldDb::set_name(std::string_view name, std::string_view uuid) {
  auto upsert =
      ORRVIK_TRY(conn_.prepare("INSERT INTO player_names (server_name, uuid) VALUES (?1, ?2) "
                               "ON CONFLICT(server_name) DO UPDATE SET uuid = excluded.uuid"));
  ORRVIK_TRY(upsert.bind_all(name, uuid));
  ORRVIK_TRY(upsert.execute());
  return {};
}

// Removes the binding whoever holds it; a name that is not bound is no error.
WorldResult<void> WorldDb::release_name(std::string_view name) {
  auto remove = ORRVIK_TRY(conn_.prepare("DELETE FROM player_names WHERE server_name = ?1"));
  ORRVIK_TRY(remove.bind_text(1, name));
  ORRVIK_TRY(remove.execute());
  return {};
}

WorldResult<TextPairs> WorldDb::all_name_bindings() {
  auto select =
      ORRVIK_TRY(conn_.prepare("SELECT server_name, uuid FROM player_names ORDER BY server_name"));
  TextPairs bindings;
  while (ORRVIK_TRY(select.step())) {
    std::string name = ORRVIK_TRY(select.column_text(0));
    std::string uuid = ORRVIK_TRY(select.column_text(1));
    bindings.emplace_back(std::move(name), std::move(uuid));
  }
  return bindings;
}

}  // namespace orrvik_core::persist
