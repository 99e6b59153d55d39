// Mods' own key/value facts in `mod_storage`, keyed by the owning mod's id first so
// that every operation reaches only that mod's rows. A value is its compact encoding
// (variant index, then text, f64 or bool), with no format number.
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

WorldResult<std::map<std::string, storage::Value>> WorldDb::load_mod_storage(
    std::string_view mod_id) {
  auto select = ORRVIK_TRY(
      conn_.prepare("SELECT key, value FROM mod_storage WHERE mod_id = ?1 ORDER BY key"));
  ORRVIK_TRY(select.bind_text(1, mod_id));
  std::map<std::string, storage::Value> values;
  while (ORRVIK_TRY(select.step())) {
    std::string key = ORRVIK_TRY(select.column_text(0));
    const auto bytes = ORRVIK_TRY(select.column_blob_view(1));
    // Bytes after the value are ignored.
    auto value = proto::decode_prefix<storage::Value>(bytes);
    if (!value) {
      return std::unexpected(WorldError(
          world_error::ModStorage{std::string(mod_id), std::move(key), value.error().message()}));
    }
    values.insert_or_assign(std::move(key), std::move(*value));
  }
  return values;
}

WorldResult<void> WorldDb::save_mod_storage_changes(std::string_view mod_id,
                                                    const std::vector<StorageChange>& changes) {
  // A text value that is not UTF-8 would fail every later load of this mod's storage.
  for (const auto& [key, value] : changes) {
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    if (text != nullptr &&
        !is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()})) {
      return std::unexpected(WorldError(world_error::ModStorage{
          std::string(mod_id), key, proto::decode_error::BadUtf8{}.message()}));
    }
  }
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  auto upsert = ORRVIK_TRY(
      conn_.prepare("INSERT OR REPLACE INTO mod_storage (mod_id, key, value) VALUES (?1, ?2, ?3)"));
  auto remove = ORRVIK_TRY(conn_.prepare("DELETE FROM mod_storage WHERE mod_id = ?1 AND key = ?2"));
  for (const auto& [key, value] : changes) {
    sqlite::Statement& st = value ? upsert : remove;
    st.reset();
    ORRVIK_TRY(st.bind_all(mod_id, key));
    if (value) ORRVIK_TRY(st.bind_blob(3, proto::encode_to_vec(*value)));
    ORRVIK_TRY(st.execute());
  }
  // Any failure above returns early and the guard rolls the whole batch back.
  ORRVIK_TRY(tx.commit());
  return {};
}

}  // namespace orrvik_core::persist
