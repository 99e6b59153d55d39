#include "core/script/lua_vm/gen_api.h"

#include <array>
#include <utility>

#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/heightmap.h"
#include "core/script/lua_vm/map_handle.h"
#include "core/script/lua_vm/stream_handle.h"

namespace orrvik_core::script::lua_vm {

lua::Result<void> install_generation_functions(lua_State* L, std::string_view mod_id,
                                               int game, StampServices services) {
  game = lua_absindex(L, game);
  if (auto installed = install_map(L, mod_id, game); !installed) return installed;
  using Body = lua::Result<int> (*)(lua_State*);
  static constexpr std::array<std::pair<std::string_view, Body>, 4> kFunctions = {{
      {"density", density},
      {"rng_stream", rng_stream},
      {"noise_heightmap", noise_heightmap},
      {"flat_heightmap", flat_heightmap},
  }};
  for (const auto& [name, body] : kFunctions) {
    if (auto pushed = lua::push_function(L, body); !pushed) return pushed;
    if (auto stored = lua::set_field(L, game, name); !stored) return stored;
  }
  return install_schematic(L, game, std::move(services));
}

}  // namespace orrvik_core::script::lua_vm
