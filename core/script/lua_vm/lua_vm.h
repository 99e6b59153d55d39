// `LuaVm`: the Lua 5.4 implementation of `ScriptVm`. One state holds every loaded mod,
// each in a sealed environment of its own; engine state lives in the state's registry
// under "orrvik." keys; every entry into a mod's code runs under the instruction budget
// and the memory cap, and a mod whose code fails is disabled while the rest go on.
// Lua's own headers stay out of this one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/poisonable.h"
#include "core/base/repeats.h"
#include "core/world/material.h"
#include "core/script/fault_notes.h"
#include "core/script/fault_trail.h"
#include "core/script/lua_vm/vm.h"

struct lua_State;

namespace orrvik_core::sky {
struct StarRecord;
}

namespace orrvik_core::detgen::buffer {
struct BufferMemory;
}  // namespace orrvik_core::detgen::buffer

namespace orrvik_core::script::lua_vm {
struct GenLookups;
}  // namespace orrvik_core::script::lua_vm

namespace orrvik_core::script {

/// A value behind its own mutex, shared by the VM and the Lua functions that hold a
/// handle to it. The lock is held for one read, test, insert or swap, never across Lua.
/// A holder that unwinds with an exception poisons it: `with_intact` then refuses.
template <class T>
class Guarded {
 public:
  /// Runs `f` on the value under the lock and answers what it answers; an exception
  /// leaving `f` poisons the value and passes on.
  template <class F>
  auto with(F&& f) {
    auto held = value_.lock_even_poisoned();
    return f(*held);
  }
  template <class F>
  auto with(F&& f) const {
    auto held = value_.lock_even_poisoned();
    return f(std::as_const(*held));
  }
  /// Runs `f` on the value under the lock unless the value is poisoned; answers whether
  /// it ran.
  template <class F>
  bool with_intact(F&& f) {
    auto held = value_.lock();
    if (!held) return false;
    f(**held);
    return true;
  }
  /// Whether a holder failed while holding the lock.
  bool poisoned() const { return value_.poisoned(); }

 private:
  mutable Poisonable<T> value_;
};

/// One service slot: nothing, or a shared handle to one world service.
template <class Service>
using ServiceSlot = std::shared_ptr<Guarded<std::shared_ptr<Service>>>;

/// The 17 service slots, empty at creation, filled by the attach operations.
struct ServiceSlots {
  ServiceSlot<light::LightSource> light;
  ServiceSlot<fluid::Access> fluid;
  ServiceSlot<dig::Tools> tools;
  ServiceSlot<inventory::Access> inventory;
  ServiceSlot<sound::Access> sound;
  ServiceSlot<particle::Access> particle;
  ServiceSlot<ui::host::Access> dialog;
  ServiceSlot<vm::WorldEdit> world_edit;
  ServiceSlot<ent::access::Access> entity;
  ServiceSlot<domain::Access> domain;
  ServiceSlot<storage::Access> storage;
  ServiceSlot<plan::Access> plan;
  ServiceSlot<hud::state::Access> hud;
  ServiceSlot<atmosphere::Access> atmosphere;
  ServiceSlot<inventory::Containers> containers;
  ServiceSlot<sight::Access> sight;
  ServiceSlot<path::Access> path;
};

/// The ids of the mods disabled in one VM, compared byte for byte.
using FaultedSet = Guarded<std::set<std::string, std::less<>>>;
/// The world seed once installed.
using SeedSlot = Guarded<std::optional<std::uint64_t>>;
/// The star catalogue built for a seed, with that seed.
using StarSlot =
    Guarded<std::optional<std::pair<std::uint64_t, std::shared_ptr<const std::vector<sky::StarRecord>>>>>;

class LuaVm final : public vm::ScriptVm {
 public:
  /// The backend name in `ScriptError::Vm`.
  static constexpr std::string_view kBackend = "lua54";
  /// The server's memory cap for a VM, bytes.
  static constexpr std::uint64_t kServerMemoryLimit = 268'435'456;
  /// The server's instruction budget per entry into Lua.
  static constexpr std::uint32_t kServerInstructionBudget = 20'000'000;
  /// The first material number left to mods (0 is engine:air, 1 engine:unknown).
  static constexpr MaterialId kFirstFreeMaterial = 2;

  /// A fresh VM: every standard library but debug, the memory cap (0: none) on the whole
  /// state, the sandbox's guarded base functions, empty faulted set, slots and maps, and
  /// the registry tables with `orrvik.next_material` 2 and `orrvik.frozen` false.
  /// Errors: Vm (backend "lua54") when the state, the cap or a registry table cannot be
  /// made.
  /// `stop`, when given, is the owner's stop request (a server's): while it is raised every
  /// entry ends at its next hook firing or charge, and nobody is faulted for it.
  [[nodiscard]] static std::expected<std::unique_ptr<LuaVm>, vm::ScriptError> create(
      std::uint64_t memory_limit, std::uint32_t instruction_budget,
      std::shared_ptr<const std::atomic<bool>> stop = {});

  ~LuaVm() override;
  LuaVm(const LuaVm&) = delete;
  LuaVm& operator=(const LuaVm&) = delete;

  // ---- ScriptVm ----
  void set_world_options(std::span<const std::pair<std::string, vm::OptionValue>> options) override;
  void note_dependencies(std::string_view mod_id,
                         std::span<const std::string> dependencies) override;
  void declare_manifest_settings(
      std::string_view mod_id,
      std::span<const modload::manifest::ManifestSetting> settings) override;
  [[nodiscard]] std::expected<void, vm::ScriptError> load_mod(
      std::string_view mod_id, std::string_view init_text,
      const std::filesystem::path& dir) override;
  std::vector<std::string> faulted_mods() const override;
  void load_maps(std::vector<detgen::map::NamedMap> maps) override;
  std::vector<detgen::map::NamedMap> take_maps() override;
  [[nodiscard]] std::expected<vm::GeneratedChunk, vm::ScriptError> generate_chunk(
      std::string_view domain, std::uint64_t seed, ChunkPos pos, MaterialId fill) override;
  [[nodiscard]] std::expected<std::array<std::uint8_t, 3>, vm::ScriptError> chunk_tint(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) override;
  [[nodiscard]] std::expected<std::optional<proto::ChunkFog>, vm::ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) override;

  // ---- Generation lookups and answers ----
  /// The material ids of the registered blocks whose rules make them passable, ascending.
  std::vector<MaterialId> passable_materials() const;
  /// The registered blocks with a partial `shape`: material id to its 27-bit cells.
  std::map<MaterialId, std::uint32_t> whole_shapes() const;
  /// A fog answer (the table at `answer`, read raw) as the chunk message's fog.
  /// Errors: the text a mod is told ("a fog is a table with a `visibility`, ...").
  [[nodiscard]] static std::expected<proto::ChunkFog, std::string> fog_of(lua_State* L, int answer);
  /// Fog colour channels as bytes: NaN gives 255, else clamped to 0..1 times 255, truncated.
  static std::array<std::uint8_t, 3> colour_bytes(const std::array<float, 3>& channels);

  std::vector<std::pair<std::string, MaterialId>> registered_blocks() const override;
  std::vector<vm::BlockRules> registered_block_rules() const override;
  std::vector<vm::BlockTexture> registered_block_textures() const override;
  std::vector<vm::Tool> registered_tools() const override;
  std::vector<std::string> registered_items() const override;
  std::vector<vm::FluidRules> registered_fluids() const override;
  std::vector<std::pair<std::string, domain::Spec>> registered_domains() const override;
  std::vector<vm::Action> registered_actions() const override;
  std::vector<vm::HudScript> registered_hud_scripts() const override;
  std::vector<vm::Setting> registered_settings() const override;
  std::vector<inventory::ViewDef> registered_views() const override;
  std::optional<std::size_t> registered_main_slots() const override;
  std::uint32_t registered_slot_grain() const override;
  std::vector<vm::ModelFile> registered_models() const override;
  std::vector<vm::Sky> registered_skies() const override;
  std::optional<atmosphere::CloudLayer> registered_clouds() const override;
  /// The sky of `domain` (none: the default sky) by the sky precedence: a mod outside the
  /// reference set beats a reference mod, then the smallest mod id wins. Never fails.
  std::optional<vm::Sky> sky_for(std::optional<std::string_view> domain) const;
  std::vector<vm::Sound> registered_sounds() const override;
  std::vector<vm::Font> registered_fonts() const override;
  std::vector<vm::Picture> registered_pictures() const override;
  std::vector<vm::CueBinding> registered_bindings() const override;

  /// Every registered block and item id with its material id, ordered by the ids' bytes.
  /// Never fails: an unreadable registry gives an empty map.
  std::map<std::string, MaterialId, std::less<>> block_ids() const;
  /// The id `registered_blocks` pairs first with `material` (the smallest such id by
  /// bytes), or none. Never fails.
  std::optional<std::string> block_id_of(MaterialId material) const;

  // ---- Faults ----
  /// Disables `mod_id` in this VM for good. Before the next entry the state lets go of
  /// what it holds for the mod (its globals, hook handlers and export) and collects fully:
  /// a disabled mod's hoard is not charged to the next mod that allocates.
  void fault(std::string_view mod_id);
  /// Whether `mod_id` is disabled (exact bytes).
  bool is_faulted(std::string_view mod_id) const;
  /// The error of the entry that disabled `mod_id` in this VM (its first), or none: not
  /// disabled, or disabled by `fault` alone, as a fault met in another VM is.
  std::optional<vm::ScriptError> fault_error(std::string_view mod_id) const;

  // ---- Budget and the guarded call ----
  /// Arms the budget on the state with this VM's instruction budget.
  /// Errors: Vm when the hook cannot be installed.
  [[nodiscard]] std::expected<void, vm::ScriptError> arm_budget();
  /// Arms the budget with `limit` instructions in place of the VM's. Errors: as above.
  [[nodiscard]] std::expected<void, vm::ScriptError> arm_budget(std::uint32_t limit);

  /// How one guarded entry ended.
  enum class Entry {
    Ran,       // the function returned; its results are on the stack
    Skipped,   // the mod is faulted; nothing ran
    Stopped,   // the owner's stop request ended it; nobody faulted
    NotArmed,  // the budget could not be armed; nothing ran, nobody faulted
    Failed,    // the function failed; the mod is now faulted
    Unreadable,  // the function returned but its results could not be read; faulted
  };
  /// Reads an entry's results while its budget is still armed, so a metamethod met on
  /// the way runs under that budget. Answers nothing when read, else the failure.
  class ResultReader {
   public:
    struct Failure {
      std::string text;     // the error's display text
      bool memory = false;  // the allocator refused
    };
    virtual ~ResultReader() = default;
    virtual std::optional<Failure> read(lua_State* L) = 0;
  };
  struct EntryResult {
    Entry status = Entry::Ran;
    std::optional<vm::ScriptError> error;  // NotArmed: the Vm error; Failed: as classified
  };
  /// The guarded call: the function sits on the state's stack below its `nargs`
  /// arguments. Skips a faulted mod, arms a fresh budget, calls, removes the hook, and on
  /// failure classifies the error with `mod_id` and `context` and faults the mod. On Ran
  /// `nresults` results are left; otherwise the function and its arguments are gone.
  /// With a `reader`, the results are read before the budget is removed; a reading that
  /// fails faults the mod as a failed call does and answers Unreadable (results gone).
  /// `limit` replaces the VM's budget for this one entry.
  EntryResult enter(std::string_view mod_id, std::string_view context, int nargs, int nresults,
                    ResultReader* reader = nullptr,
                    std::optional<std::uint32_t> limit = std::nullopt);

  // ---- The record's fields, for the Parts that build on the VM ----
  lua_State* state() const { return state_.get(); }
  std::uint64_t memory_limit() const { return memory_limit_; }
  std::uint32_t instruction_budget() const { return instruction_budget_; }
  /// Bytes the state holds now.
  std::size_t memory_used() const;
  /// Whether the owner's stop request (`create`) is raised.
  bool stop_requested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  /// Loaded mods marked `reference = true`, kept by the mod host.
  std::set<std::string, std::less<>>& reference_mods() { return reference_mods_; }
  const std::shared_ptr<FaultedSet>& faulted_set() const { return faulted_; }
  const ServiceSlots& slots() const { return slots_; }
  const std::shared_ptr<SeedSlot>& seed_slot() const { return seed_; }
  const std::shared_ptr<StarSlot>& star_slot() const { return stars_; }
  /// Pushes the sealed environment of a loaded mod; answers false (nothing pushed) when
  /// the mod is not in the environment map.
  bool push_environment(std::string_view mod_id) const;
  /// The ids in the environment map, ascending.
  std::vector<std::string> loaded_mods() const;

  // ---- The freeze, attachment and events (ScriptVm) ----
  [[nodiscard]] std::expected<void, vm::ScriptError> freeze() override;
  void set_light_source(std::shared_ptr<light::LightSource> source) override;
  void set_fluid_access(std::shared_ptr<fluid::Access> access) override;
  void set_entity_access(std::shared_ptr<ent::access::Access> access) override;
  void set_domain_access(std::shared_ptr<domain::Access> access) override;
  void set_hud_access(std::shared_ptr<hud::state::Access> access) override;
  void set_atmosphere_access(std::shared_ptr<atmosphere::Access> access) override;
  void set_container_access(std::shared_ptr<inventory::Containers> access) override;
  void set_storage_access(std::shared_ptr<storage::Access> access) override;
  void set_plan_access(std::shared_ptr<plan::Access> access) override;
  void set_world_edit(std::shared_ptr<vm::WorldEdit> edit) override;
  void set_sight_access(std::shared_ptr<sight::Access> access) override;
  void set_path_access(std::shared_ptr<path::Access> access) override;
  void set_tools_access(std::shared_ptr<dig::Tools> access) override;
  void set_inventory_access(std::shared_ptr<inventory::Access> access) override;
  void set_sound_access(std::shared_ptr<sound::Access> access) override;
  void set_particle_access(std::shared_ptr<particle::Access> access) override;
  void set_dialog_access(std::shared_ptr<ui::host::Access> access) override;
  void set_world_seed(std::uint64_t seed) override;
  void set_fluid_ids(std::span<const std::pair<std::string, std::uint8_t>> fluids) override;
  std::vector<MaterialId> random_tick_materials() override;
  vm::HookOutcome player_join(const vm::JoinEvent& event) override;
  vm::HookOutcome player_leave(const vm::LeaveEvent& event) override;
  vm::HookOutcome player_move(const vm::MoveEvent& event) override;
  vm::HookOutcome chat(const vm::ChatEvent& event) override;
  vm::HookOutcome action(const vm::ActionEvent& event) override;
  vm::HookOutcome place(const vm::PlaceEvent& event) override;
  vm::HookOutcome punch(const vm::PunchEvent& event) override;
  vm::HookOutcome use_entity(const vm::UseEntityEvent& event) override;
  vm::HookOutcome use_block(const vm::UseBlockEvent& event) override;
  vm::HookOutcome run_dig_hook(std::string_view hook, std::string_view list,
                               const vm::DigEvent& dig) override;
  vm::HookOutcome run_domain_hook(std::string_view hook, std::string_view list,
                                  const vm::DomainMove& move) override;
  vm::HookOutcome dialog_event(const vm::DialogEvent& event) override;
  vm::HookOutcome dismounted(const vm::DismountEvent& event) override;
  vm::HookOutcome fluid_flow(const vm::FluidFlowEvent& event) override;
  void set_player_setting(const identity::PlayerUuid& player, std::string_view setting,
                          std::uint32_t answer) override;
  [[nodiscard]] std::expected<std::vector<vm::Fault>, vm::ScriptError> tick(
      std::uint32_t dt_ticks) override;
  [[nodiscard]] std::expected<std::vector<vm::Fault>, vm::ScriptError> world_init() override;
  vm::HookOutcome random_tick(BlockPos pos, MaterialId material) override;
  std::vector<std::string> entity_steppers() override;
  [[nodiscard]] std::expected<std::optional<vm::Fault>, vm::ScriptError> entity_step(
      std::string_view mod_id, std::span<const std::uint64_t> entities, std::uint32_t dt) override;
  /// The pre-pass budget: 1024 times the per-call budget, saturating at the u32 maximum.
  std::uint32_t world_init_budget() const;

  // ---- Hook dispatch (the event table sits on the state's stack at `event`) ----

  /// One mod to ask: its handler slot is the scoped one when `scoped` is set.
  struct DispatchEntry {
    std::string mod_id;
    bool scoped = false;
  };
  /// Pushes a new event table with `player` as 64 lower-case hex digits.
  /// Errors: the binding's text when the table cannot be made.
  [[nodiscard]] std::expected<void, std::string> hook_event(const identity::PlayerUuid& player);
  /// Pushes the dig event table. Errors: as `hook_event`.
  [[nodiscard]] std::expected<void, std::string> dig_event_table(const vm::DigEvent& dig);
  /// Asks the mods of the hook list `list` in order until one refuses.
  vm::HookOutcome run_hook(std::string_view hook, std::string_view list, int event);
  /// Asks every mod of the hook list whatever the others answer; only `drops` count.
  vm::HookOutcome observe_hook(std::string_view hook, std::string_view list, int event);
  /// The dispatch loop shared by the disciplines above.
  vm::HookOutcome run_hook_over(std::string_view hook, std::vector<DispatchEntry> entries,
                                int event, bool observe);
  /// Asks only `owner`, through its unscoped handler; `true` sets `taken`.
  vm::HookOutcome run_owner_hook(std::string_view owner, std::string_view hook, int event);

  /// Logs at error level that `mod_id` was disabled after `error`: `message` with the
  /// mod id, the error's display text and, when the error carries one, the script's own
  /// text (`detail`: message, file and line). At most one line per mod per
  /// `kFaultLineEvery`; the next says how many were held back.
  void log_fault(std::string_view message, std::string_view mod_id, const vm::ScriptError& error);
  /// The first fault of each mod an entry of this VM disabled (noted by the guarded call);
  /// a world's VMs share one.
  const std::shared_ptr<FaultNotes>& fault_notes() const { return fault_notes_; }
  void share_fault_notes(std::shared_ptr<FaultNotes> notes) { fault_notes_ = std::move(notes); }
  static constexpr std::chrono::seconds kFaultLineEvery{10};
  /// The warnings the mods' calls into this VM's functions cause, held back per mod and
  /// text as the fault lines are; the functions that warn hold a share.
  const std::shared_ptr<log::RepeatedWarnings>& mod_warnings() const { return mod_warnings_; }

  /// The allocator's accounting (defined beside the allocator).
  struct Memory;

 private:
  struct CloseState {
    void operator()(lua_State* L) const;
  };

  LuaVm(std::unique_ptr<Memory> memory, std::uint64_t memory_limit,
        std::uint32_t instruction_budget);

  /// Once no script is running: records the faults that cross-mod calls met (their errors
  /// and notes) and ends any carrying-away of a disabled mod's frames.
  void settle_faults();
  /// Once no script is running: lets go of what the state holds for each mod disabled
  /// since the last time, then collects fully. Entries call it as they arm, so the
  /// collection is not charged to the entry that faulted.
  void release_faulted();
  /// Once `mod_id`'s entry (`context`) is over: faults the mod the allocator marked for
  /// holding the most when another mod's growth met the cap, and lets go of its holdings
  /// at once, so the state is back under its cap before anything else runs.
  void settle_memory(std::string_view mod_id, std::string_view context);
  /// The allocator's accounting, whose running owner each entry sets.
  memory_cap::Account& memory_account() const;
  /// Drops the state's references to `mod_id`'s code and data: its environment's globals
  /// (the emptied table stays in the map), its hook handlers, its random tick handlers and
  /// its export.
  void release_mod(std::string_view mod_id);

  /// Collects fully when the allocator refused memory since the last entry, so garbage
  /// left by the mod that reached the cap is not charged to the next one (a growing
  /// string buffer asks the allocator directly, where Lua collects nothing first).
  void collect_after_refusal();

  /// One question put to every mod about a place: its hook list, the hook (the callback's
  /// key and the context name), how many results are read and how an answer is read.
  template <class Answer>
  struct Question {
    std::string_view list;
    std::string_view hook;
    int results;
    std::expected<Answer, std::string> (*read)(lua_State* L, int first);
  };
  /// Asks every mod of the question's list in order; the last real answer wins.
  /// Errors: Vm when a position table cannot be built or the budget cannot be armed.
  template <class Answer>
  [[nodiscard]] std::expected<std::optional<Answer>, vm::ScriptError> place_answer(
      const Question<Answer>& question, std::string_view domain, std::uint64_t seed,
      ChunkPos pos);

  // Steps of `create`.
  [[nodiscard]] std::expected<void, vm::ScriptError> install_registry();
  [[nodiscard]] std::expected<void, vm::ScriptError> install_setting_tables();
  [[nodiscard]] std::expected<void, vm::ScriptError> install_world_tables();
  [[nodiscard]] std::expected<void, vm::ScriptError> install_map_registry();
  [[nodiscard]] std::expected<void, vm::ScriptError> install_hook_lists();

  // Steps of `load_mod`.
  [[nodiscard]] std::expected<void, vm::ScriptError> build_environment(std::string_view mod_id,
                                                                      const std::filesystem::path& dir);
  [[nodiscard]] std::expected<void, vm::ScriptError> build_game(std::string_view mod_id);
  /// Puts the runtime functions, step by step, then the constants into the `game` table
  /// at `game`. Errors: Vm (backend "lua54", the binding's text) at the first step that
  /// fails; the keys set before it stay.
  [[nodiscard]] std::expected<void, vm::ScriptError> install_frozen_api(std::string_view mod_id,
                                                                        int game);

  std::unique_ptr<Memory> memory_;  // outlives the state, which allocates through it
  fault_trail::Trail trail_;        // outlives the state, whose crossings keep it
  std::shared_ptr<const std::atomic<bool>> stop_;  // the owner's stop request; outlives the state
  std::unique_ptr<lua_State, CloseState> state_;
  std::uint64_t memory_limit_ = 0;
  std::uint32_t instruction_budget_ = 0;
  std::set<std::string, std::less<>> reference_mods_;
  std::map<std::string, int, std::less<>> environments_;  // mod id to registry reference
  std::shared_ptr<FaultedSet> faulted_;
  // Mods disabled whose holdings the state has not yet let go of (`release_faulted`).
  std::vector<std::string> unreleased_;
  // The error of each mod's first failed entry, kept to explain the fault later.
  std::map<std::string, vm::ScriptError, std::less<>> fault_errors_;
  ServiceSlots slots_;
  std::shared_ptr<SeedSlot> seed_;
  std::shared_ptr<StarSlot> stars_;
  MaterialId first_free_material_ = kFirstFreeMaterial;
  // The working memory of the last chunk buffer, handed to the next generation call.
  std::unique_ptr<detgen::buffer::BufferMemory> buffer_memory_;
  // Registration has closed (`freeze`): the block tables no longer change.
  bool frozen_ = false;
  // The registry lookups of the generation calls, read once the VM is frozen and kept
  // until the fluid ids are set anew; null when none is kept.
  std::shared_ptr<const lua_vm::GenLookups> gen_lookups_;
  // The fault lines told per mod (`log_fault`).
  log::Repeats fault_lines_{kFaultLineEvery};
  std::shared_ptr<log::RepeatedWarnings> mod_warnings_ = std::make_shared<log::RepeatedWarnings>();
  std::shared_ptr<FaultNotes> fault_notes_ = std::make_shared<FaultNotes>();
};

/// Sorts a failed entry's error into a `ScriptError`: the budget text anywhere (or an
/// arming that has run out) is BudgetExceeded, with `time_fault` (budget::time_fault) as
/// its detail; Lua's memory error or its text anywhere is OutOfMemory; anything else is
/// Runtime with the text as detail.
[[nodiscard]] vm::ScriptError classify(std::string_view text, bool memory_error,
                                       bool budget_exceeded, std::string_view mod_id,
                                       std::string_view context, std::string time_fault = {});

/// An error met while building the VM or a mod's `game` table, as `ScriptError::Vm`.
[[nodiscard]] vm::ScriptError install_error(std::string detail);

}  // namespace orrvik_core::script
