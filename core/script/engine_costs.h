// What every engine function a script can reach costs, in one table: a row per function by
// its qualified name ("game.map", "game.storage.set", "MapHandle.blur", "hud.text"), which
// the binding layer (core/script/lua_bind.h) reads when it makes the function and charges,
// before every call's body runs, to the entry's instruction budget. A row's cost is a
// formula over the call's arguments and the state of the handles among them: samples ×
// octaves, side² × radius, samples × a program's work per sample, bytes copied.
// bench/engine_costs.cpp runs each heavy row at its worst legal arguments and reports the
// nanoseconds one charged instruction buys, which the formulas are tuned to keep low.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct lua_State;

namespace orrvik_core::script::engine_costs {

/// The work a call's arguments (at 1..top) ask for, in instructions. Reads raw (never a
/// metamethod) and holds nothing with a destructor: a budget error may be raised right
/// after it.
using Estimate = std::uint64_t (*)(lua_State* L);

/// One function's cost.
struct Cost {
  std::string_view name;  // the qualified name, as the binding layer names the function
  std::uint64_t flat;     // instructions every call costs, besides its arguments
  Estimate estimate;      // what the arguments ask for, or null when `flat` is all
};

/// Instructions a call of a small function costs (a lookup, one block, a handle made):
/// about what a few Lua instructions and a call take.
inline constexpr std::uint64_t kCallWork = 8;

/// What one call of a `hud` drawing function costs besides the text it reads: about the work
/// the call does in C++ (reading the table, building and pushing a command).
inline constexpr std::uint64_t kDrawCallWork = 256;

/// The rows, sorted by name.
std::span<const Cost> table();

/// The row `name`, or null.
const Cost* find(std::string_view name);

/// What a call of `cost` with the arguments at 1..top costs: its flat part, one instruction
/// per argument, the bytes of its string arguments (`budget::kBytesPerInstruction` to one:
/// they are copied, checked or hashed once, at about a copy's speed; a function that works
/// its text harder says so in its estimate) and its estimate, saturating. Never raises.
std::uint64_t work_of(const Cost& cost, lua_State* L);

// ---- The units the formulas count in, shared with the handles that measure themselves ----

/// A density program's work per sample (the size its handle gives the formulas): each
/// operation counts `kOpWork`, a 3D noise `kOctaveWork` more per octave.
inline constexpr std::uint64_t kOpWork = 1;
inline constexpr std::uint64_t kOctaveWork = 8;
/// What `game.density` costs for every operation of the program it walks and compiles,
/// charged once the walk has counted them (a spec's size shows only as it is walked).
inline constexpr std::uint64_t kDensityNodeWork = 96;

/// What each entity slot costs `game.entities_in_radius` (it looks at every slot, whatever
/// the radius), and what each entity found costs (sorted, then listed).
inline constexpr std::uint64_t kEntitySlotWork = 2;
inline constexpr std::uint64_t kFoundEntityWork = 12;
/// What each cell of its boxes costs `game.schematic_shapes` (tested, then kept).
inline constexpr std::uint64_t kShapeCellWork = 8;

}  // namespace orrvik_core::script::engine_costs
