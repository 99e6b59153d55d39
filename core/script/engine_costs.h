// What every function a script can reach costs, in one table: a row per function by its
// qualified name ("game.map", "game.storage.set", "MapHandle.blur", "hud.text", and the
// Lua library's "string.rep", "table.concat", "collectgarbage"). The binding layer
// (core/script/lua_bind.h) reads an engine function's row when it makes the function and
// charges it, before every call's body runs, to the entry's instruction budget; the
// sandbox (core/script/sandbox.h) reads the library's rows where it wraps the library. A
// row's cost is a formula over the call's arguments and the state of the handles among
// them: samples × octaves, side² × radius, samples × a program's work per sample, bytes
// copied, elements moved. bench/engine_costs.cpp and bench/library_costs.cpp run each
// heavy row at its worst legal arguments and report the nanoseconds one charged
// instruction buys, which the formulas are tuned to keep low.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct lua_State;

namespace orrvik_core::script::engine_costs {

/// The work a call's arguments (at 1..top) ask for, in instructions. An engine row's reads
/// raw (never a metamethod); a library row's may take a table's length through `__len`, as
/// the library function itself would (the mod's code, counted; it may raise). Neither holds
/// anything with a destructor: a budget error may be raised right after it.
using Estimate = std::uint64_t (*)(lua_State* L);

/// When and at what rate a row is charged (`work_of`, `work_made`).
enum class Rule : std::uint8_t {
  /// An engine function's: before the body, `flat`, one instruction per argument, the bytes
  /// of its string arguments at a copy's rate (`budget::kBytesPerInstruction`) and the
  /// estimate.
  kArguments,
  /// A library function that works text byte by byte: as `kArguments` with the bytes at
  /// `budget::kTextBytesPerInstruction`; after the call, one instruction per result and
  /// the bytes of the texts it answers at that rate (a text made shows its size only then).
  kText,
  /// As `kText`, but the arguments' bytes are not charged before: the function reads only
  /// the slice its estimate counts.
  kSlice,
  /// The function charges itself as it goes (each comparison of a sort, the values it
  /// hands on): `flat` and the estimate when it starts, its steps as it takes them.
  kOwn,
  /// Small fixed work (math.floor, type, rawget), or only the running of code that is
  /// counted itself (pcall): the call's own instruction, which the count hook counts, pays
  /// for it. Nothing is charged besides, so the function is left unwrapped.
  kCall,
};

/// One function's cost.
struct Cost {
  std::string_view name;  // the qualified name, as the binding layer names the function
  std::uint64_t flat;     // instructions every call costs, besides its arguments
  Estimate estimate;      // what the arguments ask for, or null when `flat` is all
  Rule rule = Rule::kArguments;
};

/// Instructions a call of a small function costs (a lookup, one block, a handle made):
/// about what a few Lua instructions and a call take.
inline constexpr std::uint64_t kCallWork = 8;

/// What one call of a `hud` drawing function costs besides the text it reads: about the work
/// the call does in C++ (reading the table, building and pushing a command).
inline constexpr std::uint64_t kDrawCallWork = 256;

/// What one logged line costs (`game.log`, `hud.log`) besides its bytes: about what writing
/// it out takes, so a loop of log calls ends within the budget's time, having written at
/// most a few thousand lines.
inline constexpr std::uint64_t kLogLineWork = 4096;

/// What one comparison of `table.sort` costs besides the bytes of two strings it compares:
/// fetching the two values, the compare (or the call of the order function) and its share
/// of the swaps.
inline constexpr std::uint64_t kComparisonWork = 4;

/// What a call of a wrapped library function costs besides its arguments and results: the
/// wrapper's call of the function and its two charges, each a look at the clock.
inline constexpr std::uint64_t kWrappedCallWork = 4;

/// What one conversion of `string.format` costs besides the bytes it reads and writes.
inline constexpr std::uint64_t kConversionWork = 16;
/// What making a float into text costs at the least (C's exact conversion), besides the
/// digits it works through.
inline constexpr std::uint64_t kFloatTextWork = 16;
/// What making an integer into text costs (`..`, tostring): C's formatting of a few digits,
/// about 150 ns, charged by the VM as it converts (core/script/budget.cpp), as a float's
/// `float_text_work` is.
inline constexpr std::uint64_t kIntegerTextWork = 3;
/// What reading a string as a number costs besides its bytes (`budget::
/// kTextBytesPerInstruction` to one, read a digit at a time), charged by the VM as it reads
/// (core/script/budget.cpp): arithmetic on a string runs through the string library's
/// metamethods, a call each.
inline constexpr std::uint64_t kNumberReadWork = 1;
/// What making a new short string costs (a number's text in `table.concat`, a code point's
/// in `utf8.char`): hashed, interned, allocated and later collected.
inline constexpr std::uint64_t kNewTextWork = 32;

/// What C's exact conversion of `value` to decimal text costs with `conversion` (one of
/// "aAeEfFgG") at `precision` digits, in instructions: `kFloatTextWork` and the digits it
/// works through, more the larger or tinier the exponent.
std::uint64_t float_text_work(double value, char conversion, std::uint64_t precision);

/// The rows, engine and library together, sorted by name.
std::span<const Cost> table();

/// The row `name`, or null.
const Cost* find(std::string_view name);

/// What a call of `cost` with the arguments at 1..top costs before it runs, by its rule:
/// its flat part, one instruction per argument, the bytes of its string arguments
/// (`budget::kBytesPerInstruction` to one: they are copied, checked or hashed once, at
/// about a copy's speed; a function that works its text harder says so in its rule or its
/// estimate) and its estimate, saturating. Errors: none for an engine row; a library row's
/// estimate may raise what a `__len` raises (call it from a plain C function).
std::uint64_t work_of(const Cost& cost, lua_State* L);

/// What a call of `cost` costs after it returned, with only its results at 1..top: for
/// the `kText` and `kSlice` rules one instruction per result and the bytes of the texts
/// among them; for the others nothing. Never raises.
std::uint64_t work_made(const Cost& cost, lua_State* L);

// ---- The units the formulas count in, shared with the handles that measure themselves ----

/// A density program's work per sample (the size its handle gives the formulas): each
/// operation counts `kOpWork`, a 3D noise `kOctaveWork` more per octave.
inline constexpr std::uint64_t kOpWork = 1;
inline constexpr std::uint64_t kOctaveWork = 8;
/// What running a density program of `work` per sample costs over `samples` in batches and
/// over `singles` samples one at a time (eight times a batch's rate, as `DensityHandle.at`),
/// saturating: for a body that learns how much it samples only once its arguments are read.
std::uint64_t program_work(std::uint64_t work, std::uint64_t samples, std::uint64_t singles = 0);
/// What `game.density` costs for every operation of the program it walks and compiles,
/// charged once the walk has counted them (a spec's size shows only as it is walked).
inline constexpr std::uint64_t kDensityNodeWork = 96;

/// What each entity slot costs `game.entities_in_radius` (it looks at every slot, whatever
/// the radius), and what each entity found costs (sorted, then listed).
inline constexpr std::uint64_t kEntitySlotWork = 2;
inline constexpr std::uint64_t kFoundEntityWork = 12;
/// What each cell of its boxes costs `game.schematic_shapes` (tested, then kept).
inline constexpr std::uint64_t kShapeCellWork = 8;

// ---- Answers that grow with what the world holds, charged once their size is known ----

/// What each entry of a stored plan costs `game.plans.info` and `game.plans.stamp` (read
/// from the database and decoded, then tallied or copied to the stamping queue), and each
/// name of its palette besides its bytes; charged once the plan is loaded, before its use.
inline constexpr std::uint64_t kPlanEntryWork = 4;
/// What summing each entry of a plan by material costs besides (`game.plans.info`, and the
/// summary `game.plans.capture` answers): a lookup of its material's name.
inline constexpr std::uint64_t kPlanTallyWork = 8;
/// What each name `game.plans.list` answers costs besides its bytes: a row of the database.
inline constexpr std::uint64_t kStoredNameWork = 48;
/// What each name a listing answers costs besides its bytes (`game.containers`,
/// `game.tags`, `game.tagged`, `game.storage.keys`): copied, made a string and listed.
inline constexpr std::uint64_t kListedNameWork = 32;
/// What answering `names` costs: `each` for every one, and their bytes at a copy's rate.
std::uint64_t names_work(std::span<const std::string> names, std::uint64_t each);
/// What each record a listing answers costs (a star of `game.stars`, a stack of
/// `game.inventory`): a table made and its fields set.
inline constexpr std::uint64_t kListedRecordWork = 96;
/// What each star of the catalogue costs `game.star_in_view`, which measures each against
/// the gaze.
inline constexpr std::uint64_t kLookedAtStarWork = 1;
/// What each registered material costs `game.tagged` (its rules looked up), and each tag
/// of one that it compares; charged `kChargedTogether` at a time as the walk goes.
inline constexpr std::uint64_t kTaggedMaterialWork = 24;
inline constexpr std::uint64_t kComparedTagWork = 2;
/// What each entry of another mod's exports costs the snapshot `pairs` takes of them (read,
/// its key and value looked up among the crossed, stored), besides `kCrossingWork`.
inline constexpr std::uint64_t kSnapshotEntryWork = 12;
/// What handing another mod a table or function costs (a view or wrapper made, with its
/// metamethods and its record), wherever it crosses: an export read, a `pairs` snapshot, a
/// call's arguments and results.
inline constexpr std::uint64_t kCrossingWork = 320;
/// What looking a crossing table or function up among those already crossed costs (a view
/// going back to its owner is handed its own table).
inline constexpr std::uint64_t kCrossedLookupWork = 48;
/// Work a walk that charges as it goes leaves uncharged at most: a charge looks at the
/// clock, which costs about what a few steps do.
inline constexpr std::uint64_t kChargedTogether = 256;

}  // namespace orrvik_core::script::engine_costs
