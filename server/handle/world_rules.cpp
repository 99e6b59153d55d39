// Start steps 9 to 11: pre-pass, pool, absorption, fluid reconciliation, sky clock,
// breaking rules and inventory rules.
#include "server/handle/world_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/base/log.h"
#include "core/base/sqlite.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/handle/rules.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;
namespace vm = orrvik_core::script::vm;
using orrvik_core::script::LuaVm;

namespace {

// The begin, marker and commit failures in store_pre_pass share this prefix, so their log lines
// differ only in the appended cause.
constexpr std::string_view kPrePassRecordError = "could not record that the world pre-pass ran: ";

// Stores every map and, when all were stored, the marker, in one transaction. Failures
// are logged; a failure to begin or commit leaves the marker unwritten.
void store_pre_pass(persist::WorldDb& db, const std::vector<persist::NamedMap>& maps) {
  // When the transaction cannot begin, the function returns before saving a single map, and the
  // missing marker makes the next start run the pass again.
  auto tx = orrvik_core::sqlite::Transaction::begin(db.connection());
  if (!tx) {
    log::error(kStartTarget, std::string(kPrePassRecordError) + tx.error().message());
    return;
  }
  // Stays true for an empty list, so a world whose mods keep no maps still gets its marker.
  bool all_stored = true;
  for (const auto& named : maps) {
    // A failed save does not end the loop: the remaining maps are still tried, and each failure is
    // logged with its mod and name.
    if (auto saved = db.save_map(named.mod_id, named.name, named.map); !saved) {
      all_stored = false;
      log::error(kStartTarget,
                 "could not store a map: " + orrvik_core::format_error_chain(saved.error()),
                 {{"mod_id", named.mod_id}, {"name", named.name}});
    }
  }
  if (all_stored) {
    const std::uint8_t done[] = {kPrePassDone};
    if (auto marked = db.set_meta(persist::meta_key::kWorldPrePassDone, done); !marked) {
      log::error(kStartTarget, std::string(kPrePassRecordError) +
                                   orrvik_core::format_error_chain(marked.error()));
    }
  } else {
    log::error(kStartTarget,
               "the world pre-pass is not recorded as run because a map was not stored; it runs "
               "again at the next start");
  }
  // Runs after a failed map or marker too, so the maps that were saved are still committed. The
  // next start then loads them before it repeats the pass.
  if (auto committed = tx->commit(); !committed) {
    log::error(kStartTarget, std::string(kPrePassRecordError) + committed.error().message());
  }
}

}  // namespace

bool pre_pass_done(persist::WorldDb& db) {
  auto marker = db.meta(persist::meta_key::kWorldPrePassDone);
  if (!marker) {
    log::warn(kStartTarget, "could not read whether the world pre-pass ran; it runs: " +
                                orrvik_core::format_error_chain(marker.error()));
    return false;
  }
  // The order of the tests matters: the value must exist before its size is read, and be non-empty
  // before byte 0 is read. Stored bytes 01 FF count as done; an empty value or a first byte of 02
  // does not.
  return *marker && !(*marker)->empty() && (**marker)[0] == kPrePassDone;
}

void run_world_pre_pass(persist::WorldDb& db, vm::ScriptVm& vm, const WorldInit& world_init,
                        const std::function<bool()>& stopped) {
  auto stored = db.all_maps();
  if (!stored) {
    log::error(kStartTarget, "could not read this world's maps: " +
                                 orrvik_core::format_error_chain(stored.error()));
  }
  // Loading comes before the marker test because the VM needs the stored maps in every run, not
  // just the one that does the pre-pass. It also puts them in place before `world_init` runs.
  vm.load_maps(stored ? std::move(*stored) : std::vector<persist::NamedMap>{});
  if (pre_pass_done(db)) return;

  // Disabled mods and a failure of the whole pass both fall through to the stop test and then to
  // store_pre_pass. Whether the marker is written depends on the maps being stored, not on this
  // outcome.
  auto outcome = world_init();
  if (outcome) {
    for (const auto& fault : *outcome) {
      log::error(kStartTarget,
                 "mod disabled after a world pre-pass failure: " + fault.error.message(),
                 {{"mod_id", fault.mod_id}});
    }
  } else {
    log::error(kStartTarget, "the world pre-pass could not run: " + outcome.error().message());
  }
  // Must stand between the pass and the store, or a half-finished pass would be recorded as done.
  // The default argument is an empty function, which tests false and counts as not stopped.
  if (stopped && stopped()) return;  // cut short by a stop: it runs again at the next start
  store_pre_pass(db, vm.take_maps());
}

// Reads the maps from the database again, so call it after run_world_pre_pass; otherwise the
// workers would start without what the pass stored.
worldgen::WorkerSpec worker_spec(const Settings& settings, const WorldOptions& options, Host& host,
                                 persist::WorldDb& db, const FluidSetup& fluids) {
  worldgen::WorkerSpec spec;
  spec.mods_dir = settings.mods_path.value_or(std::filesystem::path());
  spec.selected = settings.enabled_mods;
  spec.options = options;
  spec.memory_cap = LuaVm::kServerMemoryLimit;
  spec.budget = LuaVm::kServerInstructionBudget;
  spec.fluid_ids = fluids.ids;
  spec.fluids = fluids.fluids;
  spec.material_map = db.materials();
  if (auto maps = db.all_maps()) {
    spec.maps = std::move(*maps);
  } else {
    log::error(kStartTarget, "could not read this world's maps for the workers: " +
                                 orrvik_core::format_error_chain(maps.error()));
    // The main VM's maps stand in for the stored ones, so the workers still get maps when the
    // second read fails.
    spec.maps = host.vm->take_maps();
  }
  spec.materials = host.vm->registered_blocks();
  spec.fault_notes = host.vm->fault_notes();
  spec.stop = settings.stop_scripts;
  return spec;
}

std::optional<worldgen::Pool> start_generation_pool(const Settings& settings,
                                                    const WorldOptions& options, Host* host,
                                                    persist::WorldDb& db,
                                                    const FluidSetup& fluids) {
  // These cases return without a log line because no pool is wanted. The host test also guards the
  // dereference in the worker_spec call below.
  if (!settings.mods_path || !host || worldgen::worker_count() == 0) return std::nullopt;
  auto pool = worldgen::Pool::start(worker_spec(settings, options, *host, db, fluids),
                                    worldgen::worker_count());
  if (!pool) {
    log::error(kStartTarget, "terrain will generate on the tick: " + pool.error().message());
    // The caller gets the same empty result as when no pool is wanted; only the log line tells the
    // two apart.
    return std::nullopt;
  }
  return std::optional<worldgen::Pool>(std::move(*pool));
}

AbsorptionTable absorption_table(std::span<const vm::BlockRules> rules,
                                 const orrvik_core::material::MaterialRegistry& materials,
                                 const orrvik_core::fluid::Fluids& fluids) {
  AbsorptionTable table;
  for (const vm::BlockRules& rule : rules) {
    // A rate of 0 means the block does not absorb. Such a rule is skipped entirely, so it does not
    // clear a slot that an earlier rule set for the same id.
    if (rule.absorbs.rate == 0) continue;
    const auto id = materials.id_of(rule.id);
    if (!id) continue;
    AbsorbSlot slot;
    slot.rate = rule.absorbs.rate;
    // `becomes` stays empty both when the rule names no material and when the named one has no id.
    if (rule.absorbs.becomes) slot.becomes = materials.id_of(*rule.absorbs.becomes);
    // An unknown fluid name becomes 0 rather than none, because none would let the block absorb
    // any fluid.
    if (rule.absorbs.fluid) slot.fluid = fluids.id_of(*rule.absorbs.fluid).value_or(0);
    // Grows the table only as far as needed: id 5 first makes it 6 long with slots 0 to 4 empty,
    // and a later id 3 fits without a resize. The sum is done in size_t so that a narrower id type
    // cannot wrap.
    if (table.size() <= *id) table.resize(std::size_t{*id} + 1);
    table[*id] = slot;
  }
  return table;
}

std::expected<std::vector<orrvik_core::proto::FluidDef>, StartError> reconcile_world_fluids(
    persist::WorldDb& db, orrvik_core::fluid::Fluids& fluids) {
  // Reconciling comes first because it may change `fluids`, from which the table below is built.
  // Unlike the pre-pass and pool failures, this one is returned to the caller.
  if (auto reconciled = db.reconcile_fluids(fluids); !reconciled) {
    return std::unexpected(StartError::world(db.path(), std::move(reconciled).error()));
  }
  return fluid_table(fluids, db.materials());
}

std::uint64_t start_tick_of(float start_time, std::uint32_t day_length) {
  const double ticks = static_cast<double>(start_time) * static_cast<double>(day_length);
  // NaN needs its own test, since it compares false with everything and would otherwise reach the
  // cast, which is undefined for it.
  if (std::isnan(ticks) || ticks <= 0) return 0;
  // 2^64 as a double: anything at or past it saturates.
  if (ticks >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is now above 0 and below 2^64, where the cast is defined. It drops the fraction: 0.5
  // × 1001 is 500.5 and gives 500.
  return static_cast<std::uint64_t>(ticks);
}

SkyClock sky_clock(const skies::SkyBook& book) {
  SkyClock clock{book.any(), book.day_length, 0};
  // Without a start time from the book, the start tick keeps the 0 set above.
  if (const auto start = book.clock_start_time()) {
    clock.start_tick = start_tick_of(*start, book.day_length);
  }
  return clock;
}

std::optional<std::string> choose_default_tool(
    const std::map<std::string, vm::Tool, std::less<>>& tools,
    const std::set<std::string, std::less<>>& reference_mods) {
  // The view borrows a key of `tools`, which outlives the loop; the id is copied into a string
  // only on return.
  std::optional<std::tuple<bool, std::string_view>> best;
  for (const auto& [id, tool] : tools) {
    if (!tool.default_) continue;
    // For an id without a colon, find gives npos and the whole id is taken as the mod.
    const std::string_view mod = std::string_view(id).substr(0, id.find(':'));
    const std::tuple<bool, std::string_view> key{reference_mods.contains(mod), id};
    // False sorts before true, so a tool from an ordinary mod beats one from a reference mod
    // whatever their ids: (false, "z:pick") wins over (true, "a:axe"). The id decides only between
    // equals.
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return std::string(std::get<1>(*best));
}

WorldRules build_world_rules(const Host* host, const orrvik_core::material::Registry& materials,
                             std::size_t resistance_entries) {
  WorldRules rules;
  // Null without a host; each step guarded by it then leaves the defaults of WorldRules in place.
  const vm::ScriptVm* script = host ? host->vm.get() : nullptr;

  if (script) rules.sky_book = skies::SkyBook::from_registered(script->registered_skies());
  rules.clock = sky_clock(rules.sky_book);
  if (rules.clock.any) {
    log::info(kStartTarget, "a mod registered a sky",
              {{"day_length_ticks", std::uint64_t{rules.clock.day_length}}});
  }

  if (script) {
    for (auto& tool : script->registered_tools()) {
      // The id is copied before the tool is moved into the map. A later tool with the same id
      // replaces the earlier one.
      std::string id = tool.id;
      rules.breaking.tools.insert_or_assign(std::move(id), std::move(tool));
    }
    // Filled from the map, so the tools are in ascending id order with one per id, not in
    // registration order.
    std::vector<vm::Tool> in_order;
    for (const auto& [id, tool] : rules.breaking.tools) in_order.push_back(tool);
    const auto block_rules = script->registered_block_rules();
    for (auto& [id, speeds] : vm::resolve_tool_speeds(in_order, block_rules, materials)) {
      rules.breaking.tool_speeds.emplace(id, std::move(speeds));
    }
  }

  if (script) rules.views = script->registered_views();
  log::info(kStartTarget, "inventory views registered",
            {{"views", std::uint64_t{rules.views.size()}}});

  if (script) rules.main_slots = script->registered_main_slots();
  if (rules.main_slots) {
    log::info(kStartTarget, "the main inventory view is a fixed size",
              {{"main_slots", std::uint64_t{*rules.main_slots}}});
  }

  if (script) rules.slot_grain = script->registered_slot_grain();
  if (rules.slot_grain > 1) {
    log::info(kStartTarget, "a right-click moves loose material in whole grains",
              {{"slot_grain", std::uint64_t{rules.slot_grain}}});
  }

  // The transparent comparator lets choose_default_tool look up a mod by string_view without
  // building a string.
  std::set<std::string, std::less<>> reference_mods;
  if (host) {
    for (const auto& mod : host->resolved.mods) {
      if (mod.reference) reference_mods.insert(mod.id);
    }
  }
  rules.breaking.default_tool = choose_default_tool(rules.breaking.tools, reference_mods);
  // Counts the tools left in the map, so two registrations of one id count once. A count above 1
  // also guarantees that `default_tool` holds a value, which the warning dereferences.
  const auto flagged = std::ranges::count_if(rules.breaking.tools,
                                             [](const auto& entry) { return entry.second.default_; });
  if (flagged > 1) {
    // One wins by the rule above; the author of the other learns it here, not from a hand
    // that digs at another speed.
    log::warn(kStartTarget, "several tools are marked `default`; players hold one of them",
              {{"tools", std::uint64_t(flagged)}, {"chosen", *rules.breaking.default_tool}});
  }

  log::info(kStartTarget, "breaking rules built",
            {{"hardness", std::uint64_t{resistance_entries}},
             {"tools", std::uint64_t{rules.breaking.tools.size()}}});
  return rules;
}

}  // namespace orrvik_server::handle
