// The client's HUD script VM: a Lua state of its own in which each server-pushed HUD script
// runs in a sandboxed environment, once when loaded and then its draw function once per
// frame under an instruction budget, filling the shared draw frame. A failing script loses
// its output for the frame, sits out some frames and is switched off after repeated
// failures; each failure comes back as a `Fault`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/hud/frame.h"
#include "core/hud/state.h"

struct lua_State;

namespace orrvik_core::script::hud_vm {

/// The VM's limits; the defaults are the client's values.
struct Limits {
  std::size_t max_commands = 512;        // command cap of the frame
  std::size_t max_text_bytes = 512;      // byte cap of one text command
  std::size_t memory_cap = 33'554'432;   // the Lua allocator's cap for all scripts, bytes
  std::size_t max_scripts = 8;           // most scripts one VM holds
  std::uint64_t sit_out_frames = 12;     // frames a failed script waits
  std::uint32_t instructions = 200'000;  // budget of one run (a body, or one draw call)
  std::uint32_t max_failures = 5;        // failures after which a script is switched off
};

/// The limits under the name the session's records use.
using HudLimits = Limits;

namespace hud_vm_error {
/// The VM could not be set up. Displayed "could not initialise the {} script VM".
struct Vm {
  std::string backend;  // "hud"
  std::string detail;   // the Lua error's text (carried as the error's source)
  std::string message() const;
};
/// A script did not load. Displayed "mod `{}` failed to load".
struct Load {
  std::string mod_id;
  std::string detail;  // the reason (carried as the error's source)
  std::string message() const;
};
}  // namespace hud_vm_error

/// An error of the HUD VM; its source, when set, is the detail's text.
struct HudVmError : ErrorOf<hud_vm_error::Vm, hud_vm_error::Load> {
  using ErrorOf::ErrorOf;
  /// The detail text of either kind.
  const std::string& detail() const;
};

/// A script's failure in one frame, worded for the player.
struct Fault {
  std::string mod_id;
  std::string message;        // "{mod}'s HUD script {reason}; {consequence}"
  bool switched_off = false;  // this failure switched the script off
  bool operator==(const Fault&) const = default;
};

/// Where a script stands.
struct Running {
  bool operator==(const Running&) const = default;
};
struct Resting {
  std::uint64_t resume_at = 0;  // the frame number from which it runs again
  bool operator==(const Resting&) const = default;
};
struct Off {
  bool operator==(const Off&) const = default;
};
using ScriptState = std::variant<Running, Resting, Off>;

/// One loaded script.
struct Script {
  ScriptState state;
  std::string mod_id;
  int env = 0;               // registry reference of its environment table
  std::uint32_t faults = 0;  // failures so far; never reset
};

/// The key under which `hud.on_draw` keeps the draw function in a script's environment.
inline constexpr std::string_view kOnDrawKey = "__orrvik_on_draw";
/// The log target of `hud.log`.
inline constexpr std::string_view kLogTarget = "orrvik_core::script::hud_vm";
/// Lines one script's `hud.log` writes in a second; a server's scripts are not trusted to
/// keep the client's log small.
inline constexpr std::uint32_t kLogLinesPerSecond = 10;

/// The HUD script VM. Lives on the client's main thread with the painter.
class HudVm {
 public:
  /// A VM with no scripts and frame number 0, its state opening only the base, string,
  /// table and math libraries under the sandbox's guards.
  /// Errors: Vm ("hud") when the state cannot be made within `memory_cap` (a refused cap).
  [[nodiscard]] static std::expected<HudVm, HudVmError> new_(const Limits& limits);

  HudVm(HudVm&&) noexcept;
  HudVm& operator=(HudVm&&) noexcept;
  ~HudVm();

  /// Loads `source` as the HUD script of `mod_id` into an environment of its own (chunk
  /// "@{mod_id}/hud.lua", text only) and runs its body under the budget.
  /// Errors: Load when `max_scripts` are loaded already, or with the Lua error of building
  /// the environment, compiling or running the body. A failed load adds no script.
  [[nodiscard]] std::expected<void, HudVmError> load(std::string_view mod_id,
                                                     std::string_view source);

  /// Empties the frame and runs the draw function of every script due to run, in load
  /// order, each with a state table built from `state`. Answers the faults of this frame
  /// in script order; a failing script's drawing of this frame is rewound.
  std::vector<Fault> draw(const hud::state::State& state);

  /// The frame the last `draw` filled, for the painter.
  const hud::frame::Frame& frame() const;
  /// The loaded scripts, in load order.
  std::span<const Script> scripts() const;
  /// The number of `draw` calls so far.
  std::uint64_t frame_no() const;
  const Limits& limits() const;
  /// Bytes the Lua state holds.
  std::size_t memory_used() const;
  /// The Lua state itself, for tests that look inside it.
  lua_State* state() const;

  struct Impl;

 private:
  explicit HudVm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrvik_core::script::hud_vm
