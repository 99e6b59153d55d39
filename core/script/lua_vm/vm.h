// The engine's scripting interface: `ScriptVm`, the records that cross it (`ScriptError`,
// faults, `HookOutcome`, the event inputs) and the rules the engine applies to its
// answers (fault spreading, chunk tints). `LuaVm` is the one implementation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/world/atmosphere.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/detgen/map.h"
#include "core/fluid/layer.h"
#include "core/base/error.h"
#include "core/world/domain.h"
#include "core/base/uuid.h"
#include "core/inventory/slots.h"
#include "core/inventory/stack.h"
#include "core/world/material.h"
#include "core/modload/manifest.h"
#include "core/proto/client.h"
#include "core/script/lua_vm/hook_names.h"
#include "core/script/lua_vm/records.h"
#include "core/script/lua_vm/registry_keys.h"

// The access interfaces of the world services, each declared beside its area's types.
namespace orrvik_core {
namespace light { class LightSource; }
namespace fluid { class Access; }
namespace dig { class Tools; }
namespace inventory { class Access; class Containers; }
namespace sound { class Access; }
namespace particle { class Access; }
namespace ui::host { class Access; }
namespace ent::access { class Access; }
namespace domain { class Access; }
namespace storage { class Access; }
namespace plan { class Access; }
namespace hud::state { class Access; }
namespace atmosphere { class Access; }
namespace sight { class Access; }
namespace path { class Access; }
}  // namespace orrvik_core

namespace orrvik_core::script::vm {

namespace script_error {
/// The VM itself could not be built or driven.
struct Vm {
  std::string backend;  // the VM kind, "lua54" for LuaVm
  std::string detail;   // the library's text; not shown
  std::string message() const;
};
/// A mod failed to load.
struct Load {
  std::string mod_id;
  std::string message() const;
};
/// A mod's code raised an error.
struct Runtime {
  std::string mod_id;
  std::string context;  // what the mod was running ("init.lua", "on_tick", ...)
  std::string detail;   // the script's own error text with its traceback; not shown
  std::string message() const;
};
/// A mod's entry ran past its instruction budget.
struct BudgetExceeded {
  std::string mod_id;
  std::string context;
  std::string detail = {};  // what ended it when the count did not: the time net's words
  std::string message() const;
};
/// A mod's entry pushed the state past its memory cap, or, with `held`, another mod's did
/// while this one held the most (more than its even share of the cap).
struct OutOfMemory {
  std::string mod_id;
  std::string context;
  std::size_t held = 0;  // the bytes it held when another mod met the cap; 0: its own entry
  std::string message() const;
};
/// A registration call came after the freeze.
struct RegistrationClosed {
  std::string mod_id;
  std::string what;
  std::string message() const;
};
}  // namespace script_error

/// The error of a scripting VM. It has no source.
struct ScriptError
    : ErrorOf<script_error::Vm, script_error::Load, script_error::Runtime,
              script_error::BudgetExceeded, script_error::OutOfMemory,
              script_error::RegistrationClosed> {
  using ErrorOf::ErrorOf;
};

/// A mod the VM disabled, with the error that made it do so.
struct Fault {
  std::string mod_id;
  ScriptError error;
};

/// A value of a resolved world option as the VM stores it: a choice's text or a toggle.
using OptionValue = std::variant<std::string, bool>;

/// The longest refusal text a hook passes on, in bytes.
inline constexpr std::size_t kMaxHookMessage = 512;

/// The combined answer of the mods to one event. With the starting values it is the
/// proceed outcome, which every path that cannot dispatch answers.
struct HookOutcome {
  using Drops = std::vector<std::pair<std::string, std::uint32_t>>;

  std::vector<Fault> failures;        // handlers that raised or answered unreadably, in order
  std::optional<std::string> reason;  // the refusing mod's own words; empty: silent cancel
  std::optional<Drops> drops;         // replacement drops: qualified block id to units, sorted
  bool proceed = true;                // false once a handler refused
  bool taken = false;                 // an owner hook answered `true`

  /// The proceed outcome: no failures, no reason, no drops, proceed, not taken.
  static HookOutcome proceeding() { return {}; }
};

/// `text` cut to at most `kMaxHookMessage` bytes at a UTF-8 character boundary.
std::string cut_hook_message(std::string_view text);

/// What an author needs of a script error to find its cause: the script's own error text
/// (the message with its file and line, without the traceback). Raw: whoever shows it
/// escapes and bounds it as a mod's log lines are. Empty for errors that carry no such
/// text (memory, a budget the count ended); for a budget the processor-time allowance
/// ended, that ("ran past its processor-time allowance of 300.0 ms: 301.2 ms").
std::string error_detail(const ScriptError& error);

/// `error_detail` cut to at most `mod_log::kMaxLogMessage` bytes at a character boundary,
/// for a log field (which escapes it).
std::string logged_detail(const ScriptError& error);

/// The longest script text a fault note quotes, bytes.
inline constexpr std::size_t kMaxFaultNoteDetail = 300;
/// How an operator is told why a mod was disabled, on one line: the display text and,
/// when the error carries one, the first line of `error_detail` (at most
/// `kMaxFaultNoteDetail` bytes, control characters as spaces) after ": ".
std::string fault_note(const ScriptError& error);

// ---- Event inputs (lent by the simulation tick) ----

struct JoinEvent {
  identity::PlayerUuid player;
  std::string name;  // display name
};
using LeaveEvent = JoinEvent;
struct MoveEvent {
  identity::PlayerUuid player;
  BlockPos to;
  std::string domain;
  std::optional<BlockPos> from;  // the previous block
};
struct ChatEvent {
  identity::PlayerUuid player;
  std::string text;
};
struct ActionEvent {
  identity::PlayerUuid player;
  std::string id;  // the action id
  bool pressed = false;
};
struct PlaceEvent {
  identity::PlayerUuid player;
  std::string domain;
  BlockPos pos;
  MaterialId material = 0;
  std::uint32_t occupancy = 0;  // 27-bit cell mask
  std::uint32_t units = 0;
  bool swept = false;
  std::optional<std::array<MaterialId, 27>> cells;
};
struct PunchEvent {
  identity::PlayerUuid attacker;
  std::uint64_t target = 0;                   // entity id
  std::optional<identity::PlayerUuid> owner;  // the target's owner
};
struct UseEntityEvent {
  identity::PlayerUuid player;
  std::uint64_t target = 0;
  std::optional<identity::PlayerUuid> owner;
  std::optional<inventory::Stack> held;
};
struct UseBlockEvent {
  identity::PlayerUuid player;
  std::string domain;
  std::optional<inventory::Stack> held;
  std::optional<std::pair<SubNodePos, MaterialId>> target;  // the cell aimed at
};
struct DialogEvent {
  std::string mod_id;  // the mod that owns the dialog
  std::string form;
  std::optional<inventory::Stack> stack;
  proto::DialogEvent event;
  identity::PlayerUuid player;
};
enum class DismountReason { Sneak, Dismount, Gone, Leave };
struct DismountEvent {
  identity::PlayerUuid player;  // the rider
  std::uint64_t entity = 0;     // the mount
  DismountReason reason = DismountReason::Dismount;
  std::string domain;
  double x = 0, y = 0, z = 0;  // the rider's position, world blocks
};
struct DigEvent {
  std::string domain;
  identity::PlayerUuid player;  // the digging player
  SubNodePos cell;              // the target cell
  MaterialId material = 0;      // found in that cell
  Brush brush = Brush::Block;
};
/// A body moving from one domain into another.
struct DomainMove {
  std::uint64_t entity = 0;
  std::string from;  // the domain left
  std::string to;    // the domain entered
};
struct FluidFlowEvent {
  std::string fluid;                 // registered id
  std::optional<std::string> other;  // the fluid met
  BlockPos from;                     // the block the fluid is in
  BlockPos into;                     // the block it failed to enter
  std::uint32_t volume = 0;
  std::uint32_t occupancy = 0;  // the blocking block's 27-bit mask
  MaterialId material = 0;      // the blocking block
};

// ---- World edits ----

/// The world service through which scripts edit blocks. Each operation looks the block
/// name up unchanged among the registered ids (a name nobody registered answers false)
/// and queues the edit for the next tick; it answers whether the queue took it.
class WorldEdit {
 public:
  virtual ~WorldEdit() = default;
  /// Queues a whole-block write of `block` at `pos`.
  virtual bool set_block(std::string_view domain, BlockPos pos, std::string_view block) = 0;
  /// Queues a write of `block` into the cells of `mask` (27-bit), air in the others.
  virtual bool set_partial(std::string_view domain, BlockPos pos, std::string_view block,
                           std::uint32_t mask) = 0;
  /// Queues a merge of `block` into the cells of `mask`, keeping the other cells.
  virtual bool merge_partial(std::string_view domain, BlockPos pos, std::string_view block,
                             std::uint32_t mask) = 0;
};

/// What a generation call makes: the chunk and its fluid.
struct GeneratedChunk {
  Chunk chunk;
  fluid::layer::FluidLayer fluid;
};

// ---- The interface ----

/// A scripting VM as the engine drives it. One thread at a time. An implementation also
/// provides `static create(memory_limit, instruction_budget)` answering the VM or a
/// `ScriptError` (`Vm`). Calling order: create; set_world_options; per mod in load order
/// note_dependencies, declare_manifest_settings and load_mod (a mod whose load fails is
/// faulted at once); then freeze, the read-back, attachment and the running operations.
class ScriptVm {
 public:
  virtual ~ScriptVm() = default;

  /// Stores the resolved world options (key "{mod}:{option}"), replacing earlier ones.
  /// Failures are logged, never answered.
  virtual void set_world_options(std::span<const std::pair<std::string, OptionValue>> options) = 0;

  /// Records the ids whose exports `mod_id` may read. Failures are logged.
  virtual void note_dependencies(std::string_view mod_id,
                                 std::span<const std::string> dependencies) = 0;

  /// Appends the mod's manifest settings to the settings registry, each after those
  /// already there. Failures are logged per setting, never answered.
  virtual void declare_manifest_settings(
      std::string_view mod_id, std::span<const modload::manifest::ManifestSetting> settings) = 0;

  /// Runs the mod's `init.lua` text in a fresh sealed environment with its own `game`
  /// table, under the instruction budget and the memory cap.
  /// Errors: Vm when the environment or `game` cannot be built; Runtime, BudgetExceeded
  /// or OutOfMemory (context "init.lua") when the script fails.
  [[nodiscard]] virtual std::expected<void, ScriptError> load_mod(
      std::string_view mod_id, std::string_view init_text, const std::filesystem::path& dir) = 0;

  /// The ids of every mod disabled in this VM, ascending by bytes, each once.
  virtual std::vector<std::string> faulted_mods() const = 0;

  // ---- The freeze ----

  /// Ends the registration window: every registration function refuses from now on.
  /// Warns about each `on_use` `materials` entry that names no registered block.
  /// Errors: Vm when the frozen flag cannot be written (the VM stays open).
  [[nodiscard]] virtual std::expected<void, ScriptError> freeze() = 0;

  // ---- Attachment (each setter replaces the slot's handle; none fails) ----

  virtual void set_light_source(std::shared_ptr<light::LightSource> source) = 0;
  virtual void set_fluid_access(std::shared_ptr<fluid::Access> access) = 0;
  virtual void set_entity_access(std::shared_ptr<ent::access::Access> access) = 0;
  virtual void set_domain_access(std::shared_ptr<domain::Access> access) = 0;
  virtual void set_hud_access(std::shared_ptr<hud::state::Access> access) = 0;
  virtual void set_atmosphere_access(std::shared_ptr<atmosphere::Access> access) = 0;
  virtual void set_container_access(std::shared_ptr<inventory::Containers> access) = 0;
  virtual void set_storage_access(std::shared_ptr<storage::Access> access) = 0;
  virtual void set_plan_access(std::shared_ptr<plan::Access> access) = 0;
  virtual void set_world_edit(std::shared_ptr<WorldEdit> edit) = 0;
  virtual void set_sight_access(std::shared_ptr<sight::Access> access) = 0;
  virtual void set_path_access(std::shared_ptr<path::Access> access) = 0;
  virtual void set_tools_access(std::shared_ptr<dig::Tools> access) = 0;
  virtual void set_inventory_access(std::shared_ptr<inventory::Access> access) = 0;
  virtual void set_sound_access(std::shared_ptr<sound::Access> access) = 0;
  virtual void set_particle_access(std::shared_ptr<particle::Access> access) = 0;
  virtual void set_dialog_access(std::shared_ptr<ui::host::Access> access) = 0;
  /// Stores the seed and sets every loaded mod's `game.world_seed` to it (the same 64
  /// bits as a Lua integer). Failures are logged per mod.
  virtual void set_world_seed(std::uint64_t seed) = 0;
  /// Replaces the table of fluid ids (name to numeric id) the mods read. Failures are
  /// logged.
  virtual void set_fluid_ids(std::span<const std::pair<std::string, std::uint8_t>> fluids) = 0;
  /// The material ids that have a random-tick handler, ascending.
  virtual std::vector<MaterialId> random_tick_materials() = 0;

  // ---- Player and block events (the mods' combined answer; never fails) ----

  virtual HookOutcome player_join(const JoinEvent& event) = 0;
  virtual HookOutcome player_leave(const LeaveEvent& event) = 0;
  /// Observing: every mod hears it whatever the others answer.
  virtual HookOutcome player_move(const MoveEvent& event) = 0;
  virtual HookOutcome chat(const ChatEvent& event) = 0;
  virtual HookOutcome action(const ActionEvent& event) = 0;
  virtual HookOutcome place(const PlaceEvent& event) = 0;
  virtual HookOutcome punch(const PunchEvent& event) = 0;
  virtual HookOutcome use_entity(const UseEntityEvent& event) = 0;
  /// The listed `on_use` handlers of the used block's mods first, then the others.
  virtual HookOutcome use_block(const UseBlockEvent& event) = 0;
  /// A dig beginning (`on_dig_start`, `orrvik.dig_starters`) or completing
  /// (`on_dig_complete`, `orrvik.diggers`), asked of the hook and list given.
  virtual HookOutcome run_dig_hook(std::string_view hook, std::string_view list,
                                   const DigEvent& dig) = 0;
  /// A body leaving (`on_domain_exit`) or entering (`on_domain_enter`) a domain.
  virtual HookOutcome run_domain_hook(std::string_view hook, std::string_view list,
                                      const DomainMove& move) = 0;

  // ---- Dialog, dismount, fluid-flow and setting events ----

  /// A player's interaction with a mod dialog, asked of the owning mod alone
  /// (`on_dialog_event`); its answer `true` sets `taken`.
  virtual HookOutcome dialog_event(const DialogEvent& event) = 0;
  /// A rider off its mount. Observing: every mod hears it whatever the others answer.
  virtual HookOutcome dismounted(const DismountEvent& event) = 0;
  /// Fluid that failed to enter a block; a refusal ends the dispatch.
  virtual HookOutcome fluid_flow(const FluidFlowEvent& event) = 0;
  /// Stores a player's answer to a declared setting for `game.setting`; an id no mod
  /// declared is dropped. No handler runs; failures are silent.
  virtual void set_player_setting(const identity::PlayerUuid& player, std::string_view setting,
                                  std::uint32_t answer) = 0;

  // ---- Ticks, random ticks, entity steps and the world pre-pass ----

  /// Calls every tick function once, each under a fresh budget; answers the mods that
  /// failed and were disabled, in order. Errors: Vm when the list, a listed mod's
  /// function or the arming cannot be had (the mods after it are not called).
  [[nodiscard]] virtual std::expected<std::vector<Fault>, ScriptError> tick(
      std::uint32_t dt_ticks) = 0;
  /// The world pre-pass: every pre-pass function once, each under 1024 times the
  /// budget. Errors: as `tick`.
  [[nodiscard]] virtual std::expected<std::vector<Fault>, ScriptError> world_init() = 0;
  /// Calls the random-tick handler of `material`, if any; a failure disables its owner
  /// and stands in the outcome's failures. Never fails.
  virtual HookOutcome random_tick(BlockPos pos, MaterialId material) = 0;
  /// The ids of the mods that registered an entity step, in registration order.
  virtual std::vector<std::string> entity_steppers() = 0;
  /// Steps `mod_id`'s entities in order, each under a fresh budget; the first failure
  /// disables the mod, ends the call and is answered. Errors: Vm when the budget cannot
  /// be armed.
  [[nodiscard]] virtual std::expected<std::optional<Fault>, ScriptError> entity_step(
      std::string_view mod_id, std::span<const std::uint64_t> entities, std::uint32_t dt) = 0;

  // ---- Named maps ----

  /// Installs each map under its mod and name, replacing an entry already there. Failures
  /// are logged per map ("could not install a saved map: ..."), never answered.
  virtual void load_maps(std::vector<detgen::map::NamedMap> maps) = 0;
  /// Independent copies of every named map of the VM, in no particular order; the VM
  /// keeps its own.
  virtual std::vector<detgen::map::NamedMap> take_maps() = 0;

  // ---- Per generated chunk ----

  /// Runs the domain's generators over a fresh buffer of `fill` at `pos` and answers what
  /// it holds; a failing generator only disables its mod.
  /// Errors: Vm when the VM's machinery fails (the caller then uses an all-air chunk).
  [[nodiscard]] virtual std::expected<GeneratedChunk, ScriptError> generate_chunk(
      std::string_view domain, std::uint64_t seed, ChunkPos pos, MaterialId fill) = 0;
  /// The chunk's tint, r, g, b in 128ths (128 neutral): the last mod's answer.
  /// Errors: Vm when a position table cannot be built or the budget cannot be armed.
  [[nodiscard]] virtual std::expected<std::array<std::uint8_t, 3>, ScriptError> chunk_tint(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) = 0;
  /// The chunk's fog, none when no mod has an opinion. Errors: as `chunk_tint`.
  [[nodiscard]] virtual std::expected<std::optional<proto::ChunkFog>, ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) = 0;

  // ---- Content registries, read back after the freeze ----
  // None fails or logs: an unreadable registry answers an empty list, an unreadable entry
  // is passed over or takes its defaults.

  /// Every registered block and item id with its material id, by material id.
  virtual std::vector<std::pair<std::string, MaterialId>> registered_blocks() const = 0;
  /// The rules of every registered block and item, by material id.
  virtual std::vector<BlockRules> registered_block_rules() const = 0;
  /// The texture of every textured block and item, by material id.
  virtual std::vector<BlockTexture> registered_block_textures() const = 0;
  /// Every registered tool, by id in byte order.
  virtual std::vector<Tool> registered_tools() const = 0;
  /// The ids of every registered item, in byte order.
  virtual std::vector<std::string> registered_items() const = 0;
  /// Every registered fluid, by id in byte order.
  virtual std::vector<FluidRules> registered_fluids() const = 0;
  /// Every registered domain with its definition, by id in byte order.
  virtual std::vector<std::pair<std::string, domain::Spec>> registered_domains() const = 0;
  /// Every registered action, in registration order (repeats included).
  virtual std::vector<Action> registered_actions() const = 0;
  /// One HUD script per mod that registered one, in the order of first registration.
  virtual std::vector<HudScript> registered_hud_scripts() const = 0;
  /// Every declared setting in declaration order, less the manifest settings of faulted
  /// mods.
  virtual std::vector<Setting> registered_settings() const = 0;
  /// Every registered view, by qualified id in byte order.
  virtual std::vector<inventory::ViewDef> registered_views() const = 0;
  /// The fixed size of every player's main view; none: it grows as items arrive.
  virtual std::optional<std::size_t> registered_main_slots() const = 0;
  /// The units a plain right-click on a slot moves, 1..=27; 1 when no mod set it.
  virtual std::uint32_t registered_slot_grain() const = 0;
  /// Every registered model in registration order (a re-registered id keeps its place).
  virtual std::vector<ModelFile> registered_models() const = 0;
  /// The default sky first, then one per domain in byte order of the domain ids; each
  /// the winner among the mods that registered for it.
  virtual std::vector<Sky> registered_skies() const = 0;
  /// The winning cloud deck; none when no mod registered one.
  virtual std::optional<atmosphere::CloudLayer> registered_clouds() const = 0;
  /// Every registered sound in registration order, repeats included.
  virtual std::vector<Sound> registered_sounds() const = 0;
  /// The first 8 registered fonts in registration order.
  virtual std::vector<Font> registered_fonts() const = 0;
  /// The first 512 registered pictures in registration order.
  virtual std::vector<Picture> registered_pictures() const = 0;
  /// Every sound bound to a cue, in binding order.
  virtual std::vector<CueBinding> registered_bindings() const = 0;
};

/// Fault spreading: disables in `into` every id of `faulted` (another VM's
/// `faulted_mods`) that it has not disabled yet; answers those ids.
template <class Vm>
std::vector<std::string> spread_faults(std::span<const std::string> faulted, Vm& into) {
  std::vector<std::string> fresh;
  for (const auto& id : faulted) {
    if (into.is_faulted(id)) continue;
    into.fault(id);
    fresh.push_back(id);
  }
  return fresh;
}

/// The tint rule: a channel a mod answered (none when it was not a number) as a byte in
/// single precision: v · 128 + 0.5 limited to 0..255 and truncated; none or NaN gives 128.
std::uint8_t tint_channel(std::optional<float> channel);

}  // namespace orrvik_core::script::vm
