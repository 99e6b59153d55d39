// World databases for the fuzz targets: opened in memory the way the start-up opens a
// world file, and one whose stored material and fluid ids differ from this run's, so that
// every load and save translates ids for real.
#pragma once

#include <cstdlib>
#include <string_view>

#include "core/fluid/registry.h"
#include "core/base/log.h"
#include "core/world/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/base/sqlite.h"

namespace orrvik_core::fuzzing {

/// Stops the run: a broken promise of the code under test.
inline void check(bool ok) {
  if (!ok) std::abort();
}

/// Keeps the warnings the loaders log for damaged rows off the console (thousands per
/// run); SPDLOG_LEVEL set in the environment still wins.
inline void quiet_logs() {
  ::setenv("SPDLOG_LEVEL", "off", 0);
  log::init();
}

/// A world in memory opened with `registry`; `stored` (SQL) runs on the fresh schema
/// first, for the rows the world already holds.
inline persist::WorldDb open_world(material::Registry& registry, std::string_view stored = {}) {
  auto conn = sqlite::Connection::open_in_memory();
  check(conn.has_value());
  if (!stored.empty()) {
    check(persist::schema::create_tables(*conn).has_value());
    check(conn->execute_batch(stored).has_value());
  }
  auto db = persist::WorldDb::from_connection(std::move(*conn), ":memory:", registry);
  check(db.has_value());
  return std::move(*db);
}

/// One of two worlds with only the engine's own materials, opened once per process; a
/// target clears the tables it fills for each input.
inline persist::WorldDb& plain_world(std::size_t n = 0) {
  static material::Registry registry;
  static persist::WorldDb worlds[] = {open_world(registry), open_world(registry)};
  return worlds[n];
}

/// A world that first knew m:c, m:b, m:a, old:gone and m:d (world ids 2 to 5 and 300)
/// and the fluids f:b, f:a and old:f (1 to 3); this run registers m:a, m:b, m:c, m:new,
/// m:d (runtime 2 to 6; old:gone becomes alias 7) and f:a, f:b, f:new (runtime 1 to 3;
/// old:f becomes placeholder 4). No id but air's and unknown's translates to itself.
class ShuffledWorld {
 public:
  ShuffledWorld() : db_(open_world(register_materials(materials_), kStored)) {
    for (const char* name : {"f:a", "f:b", "f:new"}) {
      fluid::Registered entry;
      entry.name = name;
      check(fluids_.register_fluid(std::move(entry)).has_value());
    }
    check(db_.reconcile_fluids(fluids_).has_value());
    check(!db_.materials().is_identity() && db_.materials().to_world(2) == 4);
    check(db_.fluid_translation()->to_world[1] == 2);
  }

  persist::WorldDb& db() { return db_; }
  const material::Registry& materials() const { return materials_; }
  const fluid::Fluids& fluids() const { return fluids_; }

 private:
  static constexpr std::string_view kStored =
      "INSERT INTO id_map VALUES ('engine:air', 0), ('engine:unknown', 1), ('m:c', 2), "
      "('m:b', 3), ('m:a', 4), ('old:gone', 5), ('m:d', 300);"
      "INSERT INTO fluid_ids VALUES ('f:b', 1), ('f:a', 2), ('old:f', 3);";

  static material::Registry& register_materials(material::Registry& registry) {
    for (const char* name : {"m:a", "m:b", "m:c", "m:new", "m:d"}) {
      check(registry.register_name(name).has_value());
    }
    return registry;
  }

  material::Registry materials_;  // this run's materials; gains the alias at open
  fluid::Fluids fluids_;          // this run's fluids; gains the placeholder
  persist::WorldDb db_;           // the world, in memory
};

}  // namespace orrvik_core::fuzzing
