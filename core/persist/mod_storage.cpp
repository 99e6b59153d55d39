// Mods' own key/value facts in `mod_storage`, keyed by the owning mod's id first so
// that every operation reaches only that mod's rows. A value is its compact encoding
// (variant index, then text, f64 or bool), with no format number.
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

namespace {

constexpr std::string_view kSelectValues =
    "SELECT key, value FROM mod_storage WHERE mod_id = ?1 ORDER BY key";

// The value of a row. Bytes after the value are ignored. Errors: `ModStorage` naming the key.
WorldResult<storage::Value> decode_row(std::string_view mod_id, std::string_view key,
                                       std::span<const std::uint8_t> bytes) {
  auto value = proto::decode_prefix<storage::Value>(bytes);
  if (!value) {
    return std::unexpected(WorldError(
        world_error::ModStorage{std::string(mod_id), std::string(key), value.error().message()}));
  }
  return *std::move(value);
}

}  // namespace

WorldResult<std::map<std::string, storage::Value>> WorldDb::load_mod_storage(
    std::string_view mod_id) {
  auto pairs = ORRVIK_TRY(load_mod_storage_within(mod_id, UINT64_MAX));
  std::map<std::string, storage::Value> values;
  for (storage::StoredPair& pair : pairs)
    values.insert_or_assign(std::move(pair.key), std::move(*pair.value));
  return values;
}

WorldResult<std::vector<storage::StoredPair>> WorldDb::load_mod_storage_within(
    std::string_view mod_id, std::uint64_t keep_bytes) {
  auto select = ORRVIK_TRY(conn_.prepare(kSelectValues));
  ORRVIK_TRY(select.bind_text(1, mod_id));
  std::vector<storage::StoredPair> pairs;
  std::uint64_t kept = 0;
  bool leaving = false;  // once one value is left in its row, so are all after it
  while (ORRVIK_TRY(select.step())) {
    std::string key = ORRVIK_TRY(select.column_text(0));
    const auto bytes = ORRVIK_TRY(select.column_blob_view(1));
    storage::Value value = ORRVIK_TRY(decode_row(mod_id, key, bytes));
    const std::uint64_t size = storage::stored_bytes(key, value);
    leaving = leaving || size > keep_bytes - kept;
    if (!leaving) kept += size;
    pairs.push_back({std::move(key),
                     leaving ? std::nullopt : std::optional<storage::Value>(std::move(value)),
                     size});
  }
  return pairs;
}

WorldResult<ModStorageRows> ModStorageRows::open(const std::filesystem::path& path) {
  auto conn = ORRVIK_TRY(sqlite::Connection::open(path, sqlite::open_flags::kReadOnly));
  // A reader of a WAL file waits only while the log is being recovered or reset.
  ORRVIK_TRY(conn.busy_timeout(1000));
  return ModStorageRows(std::move(conn));
}

WorldResult<std::optional<storage::Value>> ModStorageRows::value(std::string_view mod_id,
                                                                 std::string_view key) {
  auto select = ORRVIK_TRY(
      conn_.prepare_cached("SELECT value FROM mod_storage WHERE mod_id = ?1 AND key = ?2"));
  ORRVIK_TRY(select->bind_all(mod_id, key));
  if (!ORRVIK_TRY(select->step())) return std::nullopt;
  const auto bytes = ORRVIK_TRY(select->column_blob_view(0));
  return ORRVIK_TRY(decode_row(mod_id, key, bytes));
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
