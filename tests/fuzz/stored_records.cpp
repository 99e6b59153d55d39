// Arbitrary bytes as stored player, container and older entity records: never a crash,
// an over-read or a huge allocation; every restored stack holds units of a material; what
// was restored, saved again, restores to the same slots with nothing lost; and a migrated
// entity is stored in the current format stably.
#include <cstdlib>
#include <span>

#include "core/ent/store.h"
#include "core/persist/containers.h"
#include "core/persist/migrate.h"
#include "core/persist/playerdata.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_stored_records {

using namespace orrvik_core;
using namespace orrvik_core::persist;

void check_stacks(const std::vector<std::optional<inventory::Stack>>& slots) {
  for (const auto& slot : slots) {
    if (slot && (slot->units == 0 || slot->material == material::kAir)) std::abort();
  }
}

bool same_views(const std::vector<inventory::View>& a, const std::vector<inventory::View>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].slots != b[i].slots) return false;
  }
  return true;
}

void player(std::uint8_t format, std::span<const std::uint8_t> payload) {
  const auto map = MaterialMap::identity();
  inventory::Slots tmpl;
  tmpl.views.push_back(
      {std::string(inventory::kMainView), std::vector<std::optional<inventory::Stack>>(28)});
  tmpl.views.push_back({"mod:pouch", std::vector<std::optional<inventory::Stack>>(4)});
  const auto decoded = playerdata::decode(format, payload, tmpl, map);
  if (!decoded) return;
  for (const auto& view : decoded->slots.views) check_stacks(view.slots);
  const auto encoded = playerdata::encode(decoded->slots, map);
  if (encoded.dropped != 0) std::abort();
  const auto again = playerdata::decode(playerdata::kCurrentFormat, encoded.payload, tmpl, map);
  if (!again || again->lost != 0) std::abort();
  if (!same_views(again->slots.views, decoded->slots.views)) std::abort();
  if (again->slots.held != decoded->slots.held) std::abort();
}

void container(std::uint8_t format, std::span<const std::uint8_t> payload) {
  const auto map = MaterialMap::identity();
  const auto decoded = containers::decode(format, payload, "c", 16, map);
  if (!decoded) return;
  check_stacks(decoded->view.slots);
  const auto encoded = containers::encode(decoded->view, map);
  const auto again = containers::decode(containers::kCurrentFormat, encoded.payload, "c", 16, map);
  if (!again || again->lost != 0 || again->view.slots != decoded->view.slots) std::abort();
}

void entity(std::uint8_t format, std::span<const std::uint8_t> bytes) {
  const auto migrated = migrate::migrate_entity(format, bytes);
  if (!migrated) return;
  const auto once = ent::encode_stored(*migrated);
  const auto back = ent::decode_stored(once);
  if (!back || ent::encode_stored(*back) != once) std::abort();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the record kind; the second is the record's format byte.
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      player(data[1] % 5, payload);
      break;
    case 1:
      container(data[1] % 4, payload);
      break;
    default:
      entity(data[1] % 5, payload);
      break;
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("stored_records", test_one_input);

}  // namespace fuzz_stored_records
