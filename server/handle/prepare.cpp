// Steps 1 to 11 of start, composed in their order.
#include "server/handle/prepare.h"

#include <memory>
#include <utility>

#include "core/base/log.h"

namespace orrvik_server::handle {

// Builds the engine's start state by passing one material registry through the mods, the extra
// names and the world database, then deriving tables from the result. The registry has to be
// complete before the database opens, because the database reconciles its ids against it and the
// later tables translate through the resulting map. A failing step returns its error at once, and
// the locals release what was built. On success it all moves into one record, from which
// `fill_shared_setup` later takes the endpoint's share.
std::expected<Prepared, StartError> prepare_world(const Settings& settings,
                                                  const HostWorldInit& world_init) {
  orrvik_core::material::Registry materials;    // step 1
  auto options = read_world_options(settings);  // step 2
  if (!options) return std::unexpected(std::move(options).error());
  // A stop asked for while the mods' scripts run ends start before the next step: no half
  // loaded set generates, or writes, anything.
  auto stopping = [&] {
    // Without a stop flag in the settings the answer is no each time. The acquire load pairs with
    // the release store made when the engine is closed.
    return settings.stop_scripts && settings.stop_scripts->load(std::memory_order_acquire);
  };
  auto mods = load_mods(settings, *options, materials);  // step 3
  if (!mods) return std::unexpected(std::move(mods).error());
  if (stopping()) return std::unexpected(StartError(start_error::Stopped{}));
  register_extra_materials(materials, settings.extra_materials);  // step 4
  auto world = open_world_db(settings, materials);                // step 5
  if (!world) return std::unexpected(std::move(world).error());

  // Null without mods. The pointer outlives the move of `mods` into the result, since moving a
  // unique_ptr leaves the host at its address.
  Host* host = mods->host.get();
  const auto& map = world->db.materials();
  auto tables = build_client_tables(host, mods->content, materials, map);  // steps 6, 7
  auto rules = build_rule_tables(host, materials, map);                    // step 8
  auto fluids = register_fluids(host, materials);

  if (host) {  // step 9
    run_world_pre_pass(world->db, *host->vm, [&] { return world_init(*host); }, stopping);
  }
  if (stopping()) return std::unexpected(StartError(start_error::Stopped{}));
  auto pool = start_generation_pool(settings, *options, host, world->db, fluids);
  if (stopping()) return std::unexpected(StartError(start_error::Stopped{}));

  std::vector<orrvik_core::script::vm::BlockRules> block_rules;  // step 10
  if (host) block_rules = host->vm->registered_block_rules();
  auto absorption = absorption_table(block_rules, materials, fluids.fluids);
  // The pool and the absorption table above are built from the fluids as registered; only here are
  // these matched with the world, which can fail.
  auto fluid_defs = reconcile_world_fluids(world->db, fluids.fluids);
  if (!fluid_defs) return std::unexpected(std::move(fluid_defs).error());

  // The size counts the distinct materials that had a block rule, zero without a host. It has to
  // be read before `rules` is moved below.
  auto world_rules = build_world_rules(host, materials, rules.resistance.size());  // step 11

  return Prepared{std::move(materials),   std::move(*options),   std::move(*mods),
                  std::move(*world),      std::move(tables),     std::move(rules),
                  std::move(fluids),      std::move(pool),       std::move(absorption),
                  std::move(*fluid_defs), std::move(world_rules)};
}

// Members taken here are left moved from, so call this once per record. The host, the database,
// the light tables, the friction list and `rules.names` stay in `prepared`, because the
// simulation's bundle is filled from them afterwards.
void fill_shared_setup(Prepared& prepared, transport::endpoint::SharedSetup& setup) {
  setup.mod_list = std::move(prepared.mods.mod_list);
  setup.content = std::move(prepared.mods.content);
  // Not moved, unlike its neighbours: the database stays in `prepared` and goes on to the
  // simulation.
  setup.material_map = prepared.world.db.materials();
  auto& tables = prepared.tables;
  setup.material_defs = std::move(tables.materials);
  setup.tool_defs = std::move(tables.tools);
  setup.fluid_defs = std::move(prepared.fluid_defs);
  setup.action_defs = std::move(tables.actions);
  setup.setting_defs = std::move(tables.settings);
  setup.sound_defs = std::move(tables.sounds);
  setup.font_defs = std::move(tables.fonts);
  setup.picture_defs = std::move(tables.pictures);
  setup.model_defs = std::move(tables.models);
  setup.theme = std::move(tables.theme);
  setup.hud_scripts = std::move(tables.hud_scripts);
  setup.sound_bindings = std::move(tables.bindings);
  setup.cloud_deck = std::move(tables.clouds);
  auto& world = prepared.world_rules;
  setup.tools = std::move(world.breaking.tools);
  setup.tool_speeds = std::move(world.breaking.tool_speeds);
  // Has to be set before the loop below compares against it. With tools a and b and b as the
  // default, only b ends up flagged; a default that matches no tool clears every flag.
  setup.default_tool = std::move(world.breaking.default_tool);
  // A client holds the first tool its table flags: only the one players dig with is.
  for (auto& def : setup.tool_defs) def.default_ = def.id == setup.default_tool;
  setup.views = std::move(world.views);
  setup.main_slots = world.main_slots;
  setup.slot_grain = world.slot_grain;
  setup.time_of_day = world.clock.start_tick;
  setup.skies = std::make_shared<const skies::SkyBook>(std::move(world.sky_book));
  auto& rules = prepared.rules;
  setup.hardness = std::move(rules.resistance);
  setup.drop_names = std::move(rules.all_names);
  setup.whole_materials = std::move(rules.whole_shapes);
  setup.card_materials = std::move(rules.billboards);
  setup.no_sweep_materials = std::move(rules.standing_whole);
  setup.drop_rules = std::move(rules.drops);
  // The same set fills two fields, so the copy has to come before the move on the next line.
  setup.inventory_items = rules.items;
  setup.item_materials = std::move(rules.items);
}

}  // namespace orrvik_server::handle
