// `install_frozen_api`: the runtime half of a mod's `game` table, step by step in a fixed
// order, then the constants. The steps are a table so that a function group lands in its
// own row; a row without an installer keeps its place for the functions still to come.
#include <array>

#include "core/inventory/stack.h"
#include "core/script/lua_vm/gen_api.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/block.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core::script {
namespace lua_vm {
namespace {

// One row per step, numbered as the steps run.
// clang-format off
constexpr std::array<FrozenStep, 26> kFrozenSteps{{
    /*  1 */ {"get_block_id block_of hardness tags tagged", install_material_lookups},
    /*  2 */ {"set_block", block_writer},
    /*  3 */ {"spawn_entity despawn_entity", install_spawning},
    /*  4 */ {"entity set_entity entities_in_radius", install_entity_queries},
    /*  5 */ {"player_entity move_player select_slot", install_player_lookup},
    /*  6 */ {"set_player_abilities", install_abilities},
    /*  7 */ {"push_player", install_push},
    /*  8 */ {"mount dismount mounted", install_mount},
    /*  9 */ {"transfer_entity", nullptr},
    /* 10 */ {"create_domain destroy_domain set_domain_sky", nullptr},
    /* 11 */ {"storage", install_storage_api},
    /* 12 */ {"plans", install_plan_api},
    /* 13 */ {"set_hud is_operator chat_to", install_hud_api},
    /* 14 */ {"set_sky_modifier flash set_precipitation set_clouds lightning set_rainbow",
              install_atmosphere},
    /* 15 */ {"make_container open_container close_container container break_container "
              "container_holder containers container_give container_take", install_containers},
    /* 16 */ {"heading", nullptr},
    /* 17 */ {"get_fluid fluid_id set_fluid", fluid_functions},
    /* 18 */ {"get_block", block_reader},
    /* 19 */ {"get_light", light_reader},
    /* 20 */ {"surface_at", surface_reader},
    /* 21 */ {"looking_at", crosshair_reader},
    /* 22 */ {"look_direction", install_stars},  // `stars` and the rest join it later
    /* 23 */ {"line_of_sight find_path steer_entity", install_perception},
    /* 24 */ {"noise_heightmap", install_noise_heightmap},
    /* 25 */ {"density schematic schematic_shapes stamp_schematic map", install_generation_tables},
    /* 26 */ {"flat_heightmap rng_stream", install_flat_and_streams},
}};
// clang-format on

static_assert(kChunkBlocksConstant == kChunkSize);
static_assert(kUnitsPerBlockConstant == kCellsPerBlock);
static_assert(kOccupancyFull == kAllCells);
static_assert(kItemsPerStackConstant == inventory::kPiecesPerSlot);
static_assert(kAirConstant == material::kAir);

}  // namespace

std::span<const FrozenStep> frozen_steps() {
  return kFrozenSteps;
}

}  // namespace lua_vm

std::expected<void, vm::ScriptError> LuaVm::install_frozen_api(std::string_view mod_id, int game) {
  lua_State* L = state();
  game = lua_absindex(L, game);
  auto failed = [](lua::Failure failure) -> std::expected<void, vm::ScriptError> {
    return std::unexpected(install_error(std::move(failure.text)));
  };
  for (const lua_vm::FrozenStep& step : lua_vm::frozen_steps()) {
    if (step.install == nullptr) continue;
    if (auto installed = step.install(L, game, mod_id, *this); !installed)
      return failed(std::move(installed).error());
  }
  // 27. The constants, after every function.
  constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> kConstants{{
      {"CHUNK_BLOCKS", lua_vm::kChunkBlocksConstant},
      {"UNITS_PER_BLOCK", lua_vm::kUnitsPerBlockConstant},
      {"OCCUPANCY_FULL", lua_vm::kOccupancyFull},
      {"ITEMS_PER_STACK", lua_vm::kItemsPerStackConstant},
      {"AIR", lua_vm::kAirConstant},
  }};
  for (const auto& [key, value] : kConstants) {
    lua_pushinteger(L, value);
    if (auto stored = lua::set_field(L, game, key); !stored)
      return failed(std::move(stored).error());
  }
  if (auto pushed = lua::push_text(L, mod_id); !pushed) return failed(std::move(pushed).error());
  if (auto stored = lua::set_field(L, game, "mod_id"); !stored)
    return failed(std::move(stored).error());
  return {};
}

}  // namespace orrvik_core::script
