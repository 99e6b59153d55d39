// `LuaVm`: the Lua 5.4 implementation of `ScriptVm`. One state holds every loaded mod,
// each in a sealed environment of its own; engine state lives in the state's registry
// under "orrvik." keys; every entry into a mod's code runs under the instruction budget
// and the memory cap, and a mod whose code fails is disabled while the rest go on.
// Lua's own headers stay out of this one.
#pragma once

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

#include "core/material.h"
#include "core/script/vm.h"

struct lua_State;

// The access interfaces of the world services; each is declared beside its area's types.
namespace orrvik_core {
namespace light { class LightSource; }
namespace fluid { class Access; }
namespace dig { class Tools; }
namespace inventory { class Access; class Containers; }
namespace sound { class Access; }
namespace particle { class Access; }
namespace ui::host { class Access; }
namespace script::vm { class WorldEdit; }
namespace ent::access { class Access; }
namespace domain { class Access; }
namespace storage { class Access; }
namespace plan { class Access; }
namespace hud::state { class Access; }
namespace atmosphere { class Access; }
namespace sight { class Access; }
namespace path { class Access; }
namespace sky { struct StarRecord; }
}  // namespace orrvik_core

namespace orrvik_core::script {

/// A value behind its own mutex, shared by the VM and the Lua functions that hold a
/// handle to it. The lock is held for one read, test, insert or swap, never across Lua.
template <class T>
class Guarded {
 public:
  /// Runs `f` on the value under the lock and answers what it answers.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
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
  [[nodiscard]] static std::expected<std::unique_ptr<LuaVm>, vm::ScriptError> create(
      std::uint64_t memory_limit, std::uint32_t instruction_budget);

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
  std::vector<std::pair<std::string, MaterialId>> registered_blocks() const override;
  std::vector<vm::BlockRules> registered_block_rules() const override;
  std::vector<vm::BlockTexture> registered_block_textures() const override;
  std::vector<vm::Tool> registered_tools() const override;
  std::vector<std::string> registered_items() const override;
  std::vector<vm::FluidRules> registered_fluids() const override;
  std::vector<std::pair<std::string, domain::Spec>> registered_domains() const override;

  /// Every registered block and item id with its material id, ordered by the ids' bytes.
  /// Never fails: an unreadable registry gives an empty map.
  std::map<std::string, MaterialId, std::less<>> block_ids() const;

  // ---- Faults ----
  /// Disables `mod_id` in this VM for good.
  void fault(std::string_view mod_id);
  /// Whether `mod_id` is disabled (exact bytes).
  bool is_faulted(std::string_view mod_id) const;

  // ---- Budget and the guarded call ----
  /// Arms the budget on the state with this VM's instruction budget.
  /// Errors: Vm when the hook cannot be installed.
  [[nodiscard]] std::expected<void, vm::ScriptError> arm_budget();

  /// How one guarded entry ended.
  enum class Entry {
    Ran,       // the function returned; its results are on the stack
    Skipped,   // the mod is faulted; nothing ran
    NotArmed,  // the budget could not be armed; nothing ran, nobody faulted
    Failed,    // the function failed; the mod is now faulted
  };
  struct EntryResult {
    Entry status = Entry::Ran;
    std::optional<vm::ScriptError> error;  // NotArmed: the Vm error; Failed: as classified
  };
  /// The guarded call: the function sits on the state's stack below its `nargs`
  /// arguments. Skips a faulted mod, arms a fresh budget, calls, removes the hook, and on
  /// failure classifies the error with `mod_id` and `context` and faults the mod. On Ran
  /// `nresults` results are left; otherwise the function and its arguments are gone.
  EntryResult enter(std::string_view mod_id, std::string_view context, int nargs, int nresults);

  // ---- The record's fields, for the Parts that build on the VM ----
  lua_State* state() const { return state_.get(); }
  std::uint64_t memory_limit() const { return memory_limit_; }
  std::uint32_t instruction_budget() const { return instruction_budget_; }
  /// Bytes the state holds now.
  std::size_t memory_used() const;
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

  /// The allocator's accounting (defined beside the allocator).
  struct Memory;

 private:
  struct CloseState {
    void operator()(lua_State* L) const;
  };

  LuaVm(std::unique_ptr<Memory> memory, std::uint64_t memory_limit,
        std::uint32_t instruction_budget);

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

  std::unique_ptr<Memory> memory_;  // outlives the state, which allocates through it
  std::unique_ptr<lua_State, CloseState> state_;
  std::uint64_t memory_limit_ = 0;
  std::uint32_t instruction_budget_ = 0;
  std::set<std::string, std::less<>> reference_mods_;
  std::map<std::string, int, std::less<>> environments_;  // mod id to registry reference
  std::shared_ptr<FaultedSet> faulted_;
  ServiceSlots slots_;
  std::shared_ptr<SeedSlot> seed_;
  std::shared_ptr<StarSlot> stars_;
  MaterialId first_free_material_ = kFirstFreeMaterial;
};

/// Sorts a failed entry's error into a `ScriptError`: the budget text anywhere (or an
/// arming that has run out) is BudgetExceeded; Lua's memory error or its text anywhere
/// is OutOfMemory; anything else is Runtime with the text as detail.
vm::ScriptError classify(std::string_view text, bool memory_error, bool budget_exceeded,
                         std::string_view mod_id, std::string_view context);

/// An error met while building the VM or a mod's `game` table, as `ScriptError::Vm`.
vm::ScriptError install_error(std::string detail);

}  // namespace orrvik_core::script
