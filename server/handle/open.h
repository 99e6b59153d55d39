// Opening the world and loading the mods, the first steps of start: the material
// registry, the world options (stored ones win), the mods loaded and frozen with their
// blocks registered as materials, the index of their files, the mod list, the extra
// materials, and the world database behind an exclusive lock on the world directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/modload/content.h"
#include "core/world/material.h"
#include "core/persist/world_db.h"
#include "core/proto/records.h"
#include "core/script/lua_vm/host.h"
#include "server/handle/settings.h"
#include "server/handle/start_error.h"

namespace orrvik_server::handle {

/// The mod host of the engine: the mods around the simulation's Lua VM.
using Host = orrvik_core::script::host::ModHost<orrvik_core::script::LuaVm>;
/// The stored-or-given world options, "{mod}:{option}" and value.
using WorldOptions = orrvik_core::persist::TextPairs;

/// The lock file that keeps a second engine out of a world directory.
inline constexpr std::string_view kWorldLockName = "world.lock";

/// What the mods step hands on. Without a mods directory: no host, an empty index and
/// an empty list.
struct LoadedMods {
  std::unique_ptr<Host> host;                          // frozen; none without mods
  orrvik_core::content::ContentIndex content;          // the mods' distributable files
  std::vector<orrvik_core::proto::ModEntry> mod_list;  // one per mod, in load order
};

/// An exclusive `flock` on "world.lock" in a world directory, held while the value
/// lives (the engine's life), so that two engines never write one database.
class WorldLock {
 public:
  /// Creates (mode 0644) or opens the lock file in `dir` and locks it without waiting.
  /// Errors: an SQLite "busy" failure (code 5) saying that another server has the world
  /// open; an SQLite "cannot open" failure (code 14) when the file cannot be opened.
  [[nodiscard]] static orrvik_core::sqlite::Result<WorldLock> take(
      const std::filesystem::path& dir);

  WorldLock(WorldLock&& other) noexcept;
  WorldLock& operator=(WorldLock&& other) noexcept;
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;
  /// Closing the file releases the lock.
  ~WorldLock();

 private:
  explicit WorldLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// The world database and the lock that guards it.
struct OpenWorld {
  WorldLock lock;                    // released after `db` is closed
  orrvik_core::persist::WorldDb db;  // reconciled with the material registry
};

/// The path of a world's database: `world_path` joined with "world.sqlite".
std::filesystem::path world_db_path(const Settings& settings);

/// Step 2: the world options stored in an existing "world.sqlite" (no row or no `meta`
/// table: none; not UTF-8: none, with a warning), else a copy of `settings.world_options`.
/// Errors: `World` (the database path) when the stored options cannot be read.
[[nodiscard]] std::expected<WorldOptions, StartError> read_world_options(const Settings& settings);

/// Step 3: loads the selected mods with `options` into a new Lua VM, freezes it, logs
/// each mod that failed, registers every block in `materials` (checking that the
/// registry gives it the VM's number), indexes each mod's files and builds the mod list;
/// logs the summary and warns when no mod loaded. Nothing at all without `mods_path`.
/// Errors: `Mods` (the host cannot be built, or the freeze fails); `MaterialIdMismatch`.
[[nodiscard]] std::expected<LoadedMods, StartError> load_mods(
    const Settings& settings, const WorldOptions& options,
    orrvik_core::material::Registry& materials);

/// Step 4: registers each extra name; a refused one is logged and skipped.
void register_extra_materials(orrvik_core::material::Registry& materials,
                              std::span<const std::string> names);

/// Step 5: creates the world directory, locks it, opens "world.sqlite" (created when
/// missing) and reconciles its material id table with `materials`.
/// Errors: `World` (the database path): the directory cannot be created (an SQLite
/// "cannot open" failure "could not create world directory: {}"), another server holds
/// the world, the file cannot be opened, or the database refuses to open.
[[nodiscard]] std::expected<OpenWorld, StartError> open_world_db(
    const Settings& settings, orrvik_core::material::Registry& materials);

}  // namespace orrvik_server::handle
