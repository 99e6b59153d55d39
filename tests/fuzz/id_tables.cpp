// Arbitrary stored material and fluid id tables, read and reconciled as a world's open
// does against a run that registers names of its own: never a crash; the in-memory
// tables mirror each other; every stored name keeps its id; the translation is one to one
// both ways and covers every registered name; opening again changes nothing; and fluid
// words translated to this run's ids and back come home unchanged.
#include <algorithm>
#include <array>

#include "core/persist/fluidmap.h"
#include "core/persist/idmap.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/rows.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_id_tables {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using persist::FluidIdTable;
using persist::FluidTranslation;
using persist::IdTable;

// Names shared by stored rows and registrations, so that they meet.
constexpr std::array<std::string_view, 8> kPool = {
    material::kAirName, material::kUnknownName, "m:a", "m:b", "m:c", "f:a", "f:b", "f:c"};

std::string name_of(const IdRow& row) {
  const std::size_t pick = row.pick % (kPool.size() + 1);
  return pick < kPool.size() ? std::string(kPool[pick]) : row.name;
}

/// The name a registration byte stands for: one of the pool, or a fresh name.
std::string registered_name(std::uint8_t pick) {
  const std::size_t at = pick % (kPool.size() + 1);
  return at < kPool.size() ? std::string(kPool[at]) : "new:" + std::to_string(pick);
}

sqlite::Connection& connection() {
  static sqlite::Connection conn = [] {
    auto opened = sqlite::Connection::open_in_memory();
    check(opened.has_value() && persist::schema::create_tables(*opened).has_value());
    return std::move(*opened);
  }();
  return conn;
}

template <class Table>
void check_mirrored(const Table& table) {
  check(table.by_name.size() == table.by_id.size());
  for (const auto& [name, id] : table.by_name) {
    const auto found = table.by_id.find(id);
    check(found != table.by_id.end() && found->second == name);
  }
}

template <class Table>
void check_kept(const Table& before, const Table& after) {
  for (const auto& [name, id] : before.by_name) {
    const auto found = after.by_name.find(name);
    check(found != after.by_name.end() && found->second == id);
  }
}

/// The table as read: mirrored, or refused only for a number out of range or a column
/// of the wrong class.
template <class Table>
std::optional<Table> load(sqlite::Connection& conn) {
  auto table = Table::load(conn);
  if (!table) {
    if constexpr (std::is_same_v<Table, persist::IdTable>) {
      check(table.error().template is<persist::id_map_error::IdOutOfRange>() ||
            table.error().template is<persist::id_map_error::Sql>());
    } else {
      check(table.error().template is<persist::fluid_map_error::IdOutOfRange>() ||
            table.error().template is<persist::fluid_map_error::Sql>());
    }
    return std::nullopt;
  }
  check_mirrored(*table);
  return std::move(*table);
}

void materials(sqlite::Connection& conn, const IdTablesInput& input) {
  auto table = load<IdTable>(conn);
  if (!table) return;
  const IdTable stored = *table;

  material::Registry registry;
  for (const std::uint8_t pick : input.registered_materials) {
    (void)registry.register_name(registered_name(pick));  // the engine's names are refused
  }
  const std::size_t registered = registry.size();
  auto map = table->reconcile(conn, registry);
  check(map.has_value());
  check_mirrored(*table);
  check_kept(stored, *table);

  // One to one over every material the registry now holds; aliases are exactly the
  // stored names nobody registered, added after the registered ones.
  check(map->world_ids().size() == registry.size());
  check(map->runtime_ids().size() == registry.size());
  for (std::size_t r = 0; r < registry.size(); ++r) {
    const auto world = map->world_ids()[r];
    check(world.has_value() && map->runtime_ids().at(*world) == r);
    check(map->to_world(static_cast<MaterialId>(r)) == *world);
    check(map->to_runtime(*world) == static_cast<MaterialId>(r));
  }
  for (const MaterialId alias : map->aliases()) {
    check(alias >= registered && stored.by_name.contains(std::string(*registry.name_of(alias))));
  }
  check(map->aliases().size() == registry.size() - registered);
  check(!map->to_world(static_cast<MaterialId>(registry.size())).has_value());

  // Opening again with the same names finds everything in place and writes nothing.
  auto again = IdTable::load(conn);
  check(again.has_value() && again->by_name == table->by_name);
  const auto second = again->reconcile(conn, registry);
  check(second.has_value() && second->aliases().empty());
  check(second->world_ids() == map->world_ids());
  const auto third = IdTable::load(conn);
  check(third.has_value() && third->by_name == table->by_name);
}

/// Valid fluid words from input bytes: id and amount from each u16.
std::vector<fluid::Fluid> words_of(const Bytes& bytes) {
  std::vector<fluid::Fluid> words;
  for (std::size_t i = 0; i + 1 < bytes.size() && words.size() < kChunkBlocks; i += 2) {
    const std::uint32_t w = bytes[i] | bytes[i + 1] << 8;
    const auto id = static_cast<fluid::FluidId>(w % 16);
    const std::uint32_t amount = (w >> 4) % (fluid::kMaxAmount + 1);
    words.push_back(id == 0 || amount == 0 ? 0 : fluid::make_word(id, amount));
  }
  return words;
}

void fluids(sqlite::Connection& conn, const IdTablesInput& input) {
  auto table = load<FluidIdTable>(conn);
  if (!table) return;
  const FluidIdTable stored = *table;

  fluid::Fluids registry;
  for (const std::uint8_t pick : input.registered_fluids) {
    fluid::Registered entry;
    entry.name = registered_name(pick);
    (void)registry.register_fluid(std::move(entry));  // a repeat or a 16th is refused
  }
  const std::size_t registered = registry.registered.size();
  auto translation = table->reconcile(conn, registry);
  check_mirrored(*table);
  if (!translation) {
    check(translation.error().is<persist::fluid_map_error::Exhausted>() ||
          translation.error().is<persist::fluid_map_error::Placeholder>());
    return;
  }
  check_kept(stored, *table);

  // One to one between this run's fluids and the stored ids; 0 stays 0.
  const auto& to_world = translation->to_world;
  const auto& to_runtime = translation->to_runtime;
  check(to_world[0] == 0 && to_runtime[0] == 0);
  for (std::size_t id = 1; id < 16; ++id) {
    if (id <= registry.registered.size()) {
      check(to_world[id] != 0 && to_runtime[to_world[id]] == id);
      check(table->by_name.at(registry.registered[id - 1].name) == to_world[id]);
    } else {
      check(to_world[id] == 0);
    }
    if (to_runtime[id] != 0) check(to_world[to_runtime[id]] == id);
  }
  for (std::size_t id = registered + 1; id <= registry.registered.size(); ++id) {
    check(registry.is_placeholder(static_cast<fluid::FluidId>(id)));
  }

  // Opening again with the same fluids gives the same translation and writes nothing.
  auto again = FluidIdTable::load(conn);
  check(again.has_value() && again->by_name == table->by_name);
  fluid::Fluids same = registry;
  const auto second = again->reconcile(conn, same);
  check(second.has_value() && same == registry);
  check(second->to_world == to_world && second->to_runtime == to_runtime);

  // Stored words translated to this run's ids and back are the words as stored (amounts
  // capped); a word the world cannot name is refused on the way in.
  const auto stored_layer = fluid::layer::FluidLayer::from_blocks(words_of(input.words));
  const auto runtime =
      persist::translate_fluid_layer(stored_layer, to_runtime, persist::kWorldDirection);
  if (!runtime) return;
  const auto back = persist::translate_fluid_layer(*runtime, to_world, persist::kSessionDirection);
  check(back.has_value() && *back == stored_layer);
}

void initialize() {
  quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<IdTablesInput>(data, size);
  sqlite::Connection& conn = connection();
  check(conn.execute_batch("DELETE FROM id_map; DELETE FROM fluid_ids").has_value());
  for (const IdRow& row : input.materials) {
    const std::string name = name_of(row);
    (void)insert_row(conn, "id_map", {"string_id", "numeric_id"}, {Text{name}, row.id}, row.damage);
  }
  for (const IdRow& row : input.fluids) {
    const std::string name = name_of(row);
    (void)insert_row(conn, "fluid_ids", {"string_id", "numeric_id"}, {Text{name}, row.id},
                     row.damage);
  }
  materials(conn, input);
  fluids(conn, input);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("id_tables", test_one_input, initialize);

}  // namespace fuzz_id_tables
