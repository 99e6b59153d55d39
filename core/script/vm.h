// The engine's scripting interface: `ScriptVm`, the records that cross it (`ScriptError`,
// faults, `HookOutcome`, the event inputs) and the rules the engine applies to its
// answers (fault spreading, chunk tints). `LuaVm` is the one implementation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/coords.h"
#include "core/base/error.h"
#include "core/domain.h"
#include "core/identity/uuid.h"
#include "core/inventory/stack.h"
#include "core/material.h"
#include "core/modload/manifest.h"
#include "core/proto/client.h"
#include "core/script/records.h"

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
  std::string message() const;
};
/// A mod's entry pushed the state past its memory cap.
struct OutOfMemory {
  std::string mod_id;
  std::string context;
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

/// The combined answer of the mods to one event.
struct HookOutcome {
  std::vector<Fault> faults;           // in the order they occurred
  std::optional<std::string> message;  // a mod's own refusal text; empty: silent cancel
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;  // by block id
  bool allow = true;                   // false when a mod refused or cancelled
  bool taken = false;                  // no hook run sets it

  /// Allow, no message, no drops, no faults.
  static HookOutcome neutral() { return {}; }
};

/// `text` cut to at most `kMaxHookMessage` bytes at a UTF-8 character boundary.
std::string cut_hook_message(std::string_view text);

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
struct FluidFlowEvent {
  std::string fluid;                 // registered id
  std::optional<std::string> other;  // the fluid met
  BlockPos from;                     // the block the fluid is in
  BlockPos into;                     // the block it failed to enter
  std::uint32_t volume = 0;
  std::uint32_t occupancy = 0;  // the blocking block's 27-bit mask
  MaterialId material = 0;      // the blocking block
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

/// The tint rule: a channel a mod answered (none when it was not a number) as a byte:
/// times 128, to the nearest whole number, limited to 0..255; none or NaN gives 128.
std::uint8_t tint_channel(std::optional<double> channel);

}  // namespace orrvik_core::script::vm
