// Start step 8: the rule tables and the fluids; and the fluid table after reconciling.
#include "server/handle/rules.h"

#include <algorithm>

#include "core/base/log.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
namespace vm = orrvik_core::script::vm;

namespace {

// Turns what the script VM registered by name into tables keyed by numeric id. `build_rule_tables`
// resolves each block rule through the material registry and spreads its properties over maps,
// sets and dense vectors. `register_fluids` does the same for fluids, then tells the VM which ids
// they got. `fluid_table` runs later, once the fluids are reconciled with the world, and swaps
// runtime material ids for world ids. A name that resolves to nothing is skipped, so one bad entry
// does not stop the start.
constexpr log::Target kFluidTarget{"orrvik_server::fluid"};
// The highest value that fits in four bits, the width of one colour in a packed emission.
constexpr std::uint8_t kMaxLightLevel = 15;

// Sets `table[id]`, growing the table with zeros first.
template <class T>
void put_dense(std::vector<T>& table, MaterialId id, T value) {
  // Writing id 5 to a table of two entries grows it to six, with ids 2 to 4 reading zero. A table
  // thus ends at the highest id written, so a reader has to check its size.
  if (table.size() <= id) table.resize(std::size_t{id} + 1, T{0});
  table[id] = value;
}

}  // namespace

RuleTables build_rule_tables(const Host* host, const orrvik_core::material::Registry& materials,
                             const orrvik_core::persist::MaterialMap& map) {
  RuleTables t;
  const auto names = materials.names();
  // A name's position is its runtime id. `all_names` has to be full before the rules are read,
  // since a drop may name a material with a higher id than its block.
  for (std::size_t id = 0; id < names.size(); ++id) {
    const auto runtime = static_cast<MaterialId>(id);
    t.all_names.emplace(names[id], runtime);
    if (map.to_world(runtime)) t.names.emplace(names[id], runtime);
  }
  // The two name maps are filled even without a host; the other tables stay empty.
  if (!host) return t;

  for (const auto& item : host->vm->registered_items()) {
    if (const auto id = materials.id_of(item)) t.items.insert(*id);
  }
  for (const vm::BlockRules& rule : host->vm->registered_block_rules()) {
    const auto found = materials.id_of(rule.id);
    if (!found) continue;
    const MaterialId id = *found;
    t.resistance.insert_or_assign(id, orrvik_core::dig::Resistance{rule.hardness, rule.dominance});
    // `sweeps` only counts for whole blocks: one that is not whole lands in neither table.
    if (rule.whole) {
      t.whole_shapes.insert_or_assign(id, rule.shape);
      if (!rule.sweeps) t.standing_whole.insert(id);
    }
    if (rule.billboard) t.billboards.insert(id);
    // A block that declares no drops gets no entry, while an empty list, or one whose names are
    // all unknown, gives an empty entry. The two cases stay distinct for the reader.
    if (rule.drops) {
      std::vector<orrvik_core::dig::drops::Rule> drops;
      for (const auto& [name, units] : *rule.drops) {
        const auto drop = t.all_names.find(name);
        if (drop == t.all_names.end()) {
          log::warn(kStartTarget, "a block's `drops` names a material nobody registered; left out",
                    {{"block", log::ScriptText{rule.id}}, {"drop", log::ScriptText{name}}});
          continue;
        }
        drops.emplace_back(drop->second, units);
      }
      t.drops.insert_or_assign(id, std::move(drops));
    }
    const auto channel = [](std::uint8_t level) {
      return static_cast<std::uint16_t>(std::min(level, kMaxLightLevel));
    };
    // Each level is capped first so that it cannot spill into the next colour: levels 20, 5 and 0
    // become 15, 5 and 0, packed as 0xF50.
    const std::uint16_t emission =
        static_cast<std::uint16_t>(channel(rule.light_emit[0]) << 8 |
                                   channel(rule.light_emit[1]) << 4 | channel(rule.light_emit[2]));
    if (emission != 0) put_dense(t.light_emission, id, emission);
    if (rule.transparent || rule.cutout) put_dense<std::uint8_t>(t.light_passage, id, 1);
    // The table may still be shorter than `id`, hence the size check. The larger value is kept:
    // with 3 held, a falloff of 2 changes nothing.
    if (rule.light_falloff > 0) {
      const std::uint8_t held = id < t.light_falloff.size() ? t.light_falloff[id] : 0;
      put_dense(t.light_falloff, id, std::max(held, rule.light_falloff));
    }
    if (rule.passable) t.passable.push_back(id);
    // Only a friction of exactly 1 is left out, so a missing entry means 1.
    if (rule.friction != 1.0f) t.friction.emplace_back(id, rule.friction);
    if (rule.washes_away) t.washes_away.push_back(id);
  }
  std::sort(t.passable.begin(), t.passable.end());
  std::sort(t.friction.begin(), t.friction.end());  // one rules entry per block
  std::sort(t.washes_away.begin(), t.washes_away.end());
  return t;
}

FluidSetup register_fluids(Host* host, const orrvik_core::material::Registry& materials) {
  FluidSetup setup;
  if (!host) return setup;
  setup.domains = host->vm->registered_domains();
  for (const vm::FluidRules& rules : host->vm->registered_fluids()) {
    const auto material = materials.id_of(rules.material);
    if (!material) {
      log::warn(
          kFluidTarget, "a fluid names a block nothing registered; it will not be drawn",
          {{"fluid", log::ScriptText{rules.id}}, {"material", log::ScriptText{rules.material}}});
      continue;
    }
    orrvik_core::fluid::Registered entry;
    entry.name = rules.id;
    entry.material = *material;
    entry.tick_rate = rules.tick_rate;
    entry.waterlogs_at = rules.waterlogs_at;
    entry.evaporates = rules.evaporates;
    entry.opacity = rules.opacity;
    entry.color_r = rules.color_r;
    entry.color_g = rules.color_g;
    entry.color_b = rules.color_b;
    entry.light_falloff = rules.light_falloff;
    entry.washes = rules.washes;
    // `entry` is moved into the call, so the warning takes the name from `rules`.
    if (auto id = setup.fluids.register_fluid(std::move(entry)); !id) {
      log::warn(kFluidTarget, "could not register a fluid: " + id.error().message(),
                {{"fluid", rules.id}});
    }
  }
  // Ids are positions in the registry's own list counted from one, so zero is not handed out and a
  // fluid skipped above for its material uses up no number.
  for (std::size_t i = 0; i < setup.fluids.registered.size(); ++i) {
    setup.ids.emplace_back(setup.fluids.registered[i].name,
                           static_cast<orrvik_core::fluid::FluidId>(i + 1));
  }
  host->vm->set_fluid_ids(setup.ids);
  return setup;
}

std::vector<orrvik_core::proto::FluidDef> fluid_table(
    const orrvik_core::fluid::Fluids& fluids, const orrvik_core::persist::MaterialMap& map) {
  std::vector<orrvik_core::proto::FluidDef> table;
  for (std::size_t i = 0; i < fluids.registered.size(); ++i) {
    const auto id = static_cast<orrvik_core::fluid::FluidId>(i + 1);
    // The id comes from the position, not from the rows written: with three fluids and a
    // placeholder second, the rows carry ids 1 and 3.
    if (fluids.is_placeholder(id)) continue;
    const auto& entry = fluids.registered[i];
    const auto world = map.to_world(entry.material);
    table.push_back({id, entry.name, world ? *world : orrvik_core::material::kUnknown,
                     entry.color_r, entry.color_g, entry.color_b, entry.opacity});
  }
  return table;
}

}  // namespace orrvik_server::handle
