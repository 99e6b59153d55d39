// Start steps 9 to 11: the world's stored maps and the mods' once-per-world pre-pass, the
// generation pool, the absorption table, the fluid ids reconciled with the world, the
// sky clock, the breaking rules (tools, speeds per material, the default tool) and the
// inventory views, main slots and slot grain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/fluid/registry.h"
#include "core/inventory/slots.h"
#include "core/world/material.h"
#include "core/persist/world_db.h"
#include "core/proto/records.h"
#include "core/script/lua_vm/vm.h"
#include "server/handle/open.h"
#include "server/handle/rules.h"
#include "server/handle/sky_book.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::handle {

/// What the mods' world pre-pass answers: the mods it disabled, or a failure of the
/// whole pass.
using WorldInitResult = std::expected<std::vector<orrvik_core::script::vm::Fault>,
                                      orrvik_core::script::vm::ScriptError>;
/// Runs the pre-pass in the main script VM (its `world_init`); tests pass a fake.
using WorldInit = std::function<WorldInitResult()>;

/// The value of the "world_pre_pass_done" meta key once the pre-pass ran.
inline constexpr std::uint8_t kPrePassDone = 0x01;

/// Whether the world records that its pre-pass ran: a stored value whose first byte is
/// 0x01. A marker that cannot be read is logged (WARN) and counts as not done.
bool pre_pass_done(orrvik_core::persist::WorldDb& db);

/// Step 9, maps and pre-pass: hands the stored maps to `vm` (none, after an ERROR, when
/// they cannot be read); unless the world records that the pre-pass ran, runs `world_init`
/// (logging each disabled mod, or the failure of the whole pass), then stores every map
/// the VM holds and the marker in one transaction; the marker only when every map was
/// stored, so that a world whose maps were not all kept runs its pre-pass again; nothing
/// when `stopped` answers true after the pass (a stop cut it short). Never fails.
void run_world_pre_pass(orrvik_core::persist::WorldDb& db, orrvik_core::script::vm::ScriptVm& vm,
                        const WorldInit& world_init,
                        const std::function<bool()>& stopped = {});

/// What every generation worker starts from: the settings' mods and selection, the world
/// options, the fluids, the world's material map, the main VM's blocks and the world's
/// maps as now stored (the main VM's maps, after an ERROR, when they cannot be read
/// again, so that no chunk depends on which VM generated it).
worldgen::WorkerSpec worker_spec(const Settings& settings, const WorldOptions& options, Host& host,
                                 orrvik_core::persist::WorldDb& db, const FluidSetup& fluids);

/// Step 9, the pool: with a mods directory, a host and a worker count other than 0,
/// starts the generation workers over the world's maps as now stored (the main VM's maps
/// when they cannot be read again); none without a message otherwise, and none after an
/// ERROR "terrain will generate on the tick: {}" when the pool cannot start.
std::optional<worldgen::Pool> start_generation_pool(const Settings& settings,
                                                    const WorldOptions& options, Host* host,
                                                    orrvik_core::persist::WorldDb& db,
                                                    const FluidSetup& fluids);

/// One absorbent block's rule.
struct AbsorbSlot {
  std::optional<MaterialId> becomes;                 // what the block turns into
  std::uint32_t rate = 0;                            // cells of fluid per fluid tick, 1..=27
  std::optional<orrvik_core::fluid::FluidId> fluid;  // none: any; 0: a fluid nobody registered
  bool operator==(const AbsorbSlot&) const = default;
};
/// By runtime material id, as long as the highest id with a rule, plus one.
using AbsorptionTable = std::vector<std::optional<AbsorbSlot>>;

/// Step 10: the absorption table of the block rules (a later rule for one id wins).
AbsorptionTable absorption_table(std::span<const orrvik_core::script::vm::BlockRules> rules,
                                 const orrvik_core::material::MaterialRegistry& materials,
                                 const orrvik_core::fluid::Fluids& fluids);

/// Step 10: reconciles `fluids` with the fluid ids the world stored and returns the fluid
/// table. Errors: `World` (the database's path) when the reconciliation fails.
[[nodiscard]] std::expected<std::vector<orrvik_core::proto::FluidDef>, StartError>
reconcile_world_fluids(orrvik_core::persist::WorldDb& db, orrvik_core::fluid::Fluids& fluids);

/// The world clock the registered skies set.
struct SkyClock {
  bool any = false;              // a default or domain sky is registered
  std::uint32_t day_length = 0;  // ticks; 0 without a sky
  std::uint64_t start_tick = 0;  // the tick of the day a fresh clock starts at
};

/// The clock of the book: its day length, and its clock's start time times the day length
/// (0 without a sky).
SkyClock sky_clock(const skies::SkyBook& book);

/// `start_time` × `day_length` in double precision, truncated toward zero: negative and
/// NaN give 0, values past the 64-bit range its maximum.
std::uint64_t start_tick_of(float start_time, std::uint32_t day_length);

/// The tools and what they dig how fast.
struct BreakingRules {
  std::map<std::string, orrvik_core::script::vm::Tool, std::less<>> tools;  // by id
  std::map<std::string, std::map<MaterialId, float>, std::less<>> tool_speeds;
  std::optional<std::string> default_tool;
};

/// The tool with the `default` flag that sorts first by (belongs to a reference mod, id):
/// a tool's mod is its id up to the first ':'. None when no tool has the flag.
std::optional<std::string> choose_default_tool(
    const std::map<std::string, orrvik_core::script::vm::Tool, std::less<>>& tools,
    const std::set<std::string, std::less<>>& reference_mods);

/// Step 11's results besides the sky book.
struct WorldRules {
  skies::SkyBook sky_book;  // the registered skies
  SkyClock clock;           // the book's day and where it starts
  BreakingRules breaking;
  std::vector<orrvik_core::inventory::ViewDef> views;
  std::optional<std::size_t> main_slots;  // none: the main view grows
  std::uint32_t slot_grain = 1;
};

/// Step 11: the sky book and its clock ("a mod registered a sky"), the tools and their
/// speeds, the views ("inventory views registered"), the main slots, the slot grain and
/// the default tool; ends with "breaking rules built" (`hardness` = `resistance_entries`).
/// Without a host: no sky, no tools, no views, slot grain 1. Never fails.
WorldRules build_world_rules(const Host* host, const orrvik_core::material::Registry& materials,
                             std::size_t resistance_entries);

}  // namespace orrvik_server::handle
