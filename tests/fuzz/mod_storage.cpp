// Arbitrary rows of `mod_storage` (keys of any bytes, values of any bytes, now and then a
// column of the wrong storage class): loading one mod's facts never crashes or
// over-allocates and reaches no other mod's rows; a refusal names the mod and a key of
// its own; what loads is stored again as it loaded and reads back the same.
#include "core/base/utf8.h"
#include "core/base/codec.h"
#include "core/world/storage.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/rows.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_mod_storage {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using Facts = std::map<std::string, storage::Value>;

constexpr std::string_view kMod = "fuzzed";
constexpr std::string_view kOther = "other";
constexpr std::string_view kCopy = "copy";

/// Facts compared by their stored form: a NaN number never equals itself.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_form(const Facts& facts) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (const auto& [key, value] : facts) out.emplace_back(key, proto::encode_to_vec(value));
  return out;
}

/// Whether `mod` has a row under `key`.
bool has_key(persist::WorldDb& db, std::string_view mod, std::string_view key) {
  auto st = db.connection().prepare("SELECT 1 FROM mod_storage WHERE mod_id = ?1 AND key = ?2");
  check(st.has_value() && st->bind_text(1, mod).has_value() && st->bind_text(2, key).has_value());
  const auto found = st->step();
  check(found.has_value());
  return *found;
}

Facts load(persist::WorldDb& db, std::string_view mod) {
  auto facts = db.load_mod_storage(mod);
  check(facts.has_value());
  return std::move(*facts);
}

void initialize() {
  quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<StorageInput>(data, size);
  persist::WorldDb& db = plain_world();
  check(db.connection().execute_batch("DELETE FROM mod_storage").has_value());
  for (const StorageRow& row : input.rows) {
    (void)insert_row(db.connection(), "mod_storage", {"mod_id", "key", "value"},
                     {Text{row.other_mod ? kOther : kMod}, Text{row.key}, Blob{row.value}},
                     row.damage);
  }

  auto loaded = db.load_mod_storage(kMod);
  if (!loaded) {
    const auto* refused = loaded.error().get<persist::world_error::ModStorage>();
    check(refused != nullptr || loaded.error().is<persist::world_error::Sql>());
    if (refused != nullptr) {
      check(refused->mod_id == kMod);
      check(has_key(db, kMod, refused->key));
    }
    return 0;
  }
  for (const auto& [key, value] : *loaded) {
    check(has_key(db, kMod, key));
    if (const auto* text = std::get_if<std::string>(&value)) {
      check(is_valid_utf8(bytes_of(*text)));
    }
  }

  // Stored again under another mod, the facts read back the same; removing every key
  // leaves none.
  std::vector<persist::StorageChange> changes(loaded->begin(), loaded->end());
  check(db.save_mod_storage_changes(kCopy, changes).has_value());
  check(stored_form(load(db, kCopy)) == stored_form(*loaded));
  for (auto& change : changes) change.second.reset();
  check(db.save_mod_storage_changes(kCopy, changes).has_value());
  check(load(db, kCopy).empty());
  return 0;
}

const bool target_added =
    orrvik_core::fuzzing::add_target("mod_storage", test_one_input, initialize);

}  // namespace fuzz_mod_storage
