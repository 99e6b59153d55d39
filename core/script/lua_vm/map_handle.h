// Named maps for mods: `game.map` fetches or creates the calling mod's map of a name,
// kept in the registry table `orrvik.maps` under "{mod}\x1f{name}", and hands it to Lua
// as a `MapHandle` whose methods rewrite it in whole-field passes. Handles of one entry
// share the map and the frozen copy that density programs read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/poisonable.h"
#include "core/detgen/map.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::script::lua_vm {

/// The byte between a mod id and a map name in `orrvik.maps` keys.
inline constexpr char kMapKeySeparator = '\x1f';

/// A frozen copy of a map with its range (NaN samples ignored).
struct MapSnapshot {
  std::shared_ptr<const detgen::map::Map> frozen;
  float low = 0;
  float high = 0;
};

struct MapHandle {
  struct Cached {
    std::uint64_t revision = 0;
    MapSnapshot snapshot;
  };
  std::shared_ptr<Poisonable<detgen::map::Map>> map;
  std::shared_ptr<Poisonable<std::optional<Cached>>> cache;

  /// A handle on a new map with an empty snapshot cache.
  static MapHandle wrap(detgen::map::Map map);

  /// Exclusive access to the map. Errors: "this map was poisoned by an earlier error".
  [[nodiscard]] lua::Result<Poisonable<detgen::map::Map>::Lock> locked() const;
  /// The frozen copy of the map as it is now, made afresh only when the map changed.
  /// Errors: the poisoned texts; "a `map` node's map holds no finite values to read".
  [[nodiscard]] lua::Result<MapSnapshot> snapshot() const;

  static const lua::HandleType& type();
};

/// Adds `game.map`, bound to `mod_id`, to the table at `game`. Errors: the allocator's.
[[nodiscard]] lua::Result<void> install_map(lua_State* L, std::string_view mod_id, int game);

/// The registry key of mod `mod_id`'s map `name`.
std::string map_key(std::string_view mod_id, std::string_view name);

}  // namespace orrvik_core::script::lua_vm
