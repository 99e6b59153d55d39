// The cost table of the engine's functions and the formulas of its heavy rows.
#include "core/script/engine_costs.h"

#include <lua5.4/lua.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/script/budget.h"
#include "core/rules/path.h"
#include "core/rules/path_access.h"
#include "core/script/lua_handle.h"
#include "core/world/plan.h"
#include "core/world/sight.h"

namespace orrvik_core::script::engine_costs {
namespace {

// ---- Units (bench/engine_costs.cpp measures what one instruction of each buys) ----

// Map samples rewritten by one instruction in a plain pass (offset, scale, clamp, combine).
constexpr std::uint64_t kSamplesPerInstruction = 4;
// Sample-octaves of 2D fractal noise one instruction pays for.
constexpr std::uint64_t kNoiseOctavesPerInstruction = 1;
// Additions of a blur pass one instruction pays for (two passes, 2r + 1 taps each).
constexpr std::uint64_t kBlurTapsPerInstruction = 16;
// Samples × a program's work per sample (`kOpWork`, `kOctaveWork`) one instruction pays for.
constexpr std::uint64_t kProgramWorkPerInstruction = 4;
// Buffer bytes one instruction of a whole-buffer fill pays for.
constexpr std::uint64_t kBufferBytesPerInstruction = budget::kBytesPerInstruction;
// What each schematic block costs a stamp (turned, checked, queued), and a scatter in each
// column it may land in.
constexpr std::uint64_t kStampBlockWork = 4;
constexpr std::uint64_t kScatterBlockWork = 2;
// What a density bound over a chunk costs against one sample of its program: it looks at
// a few lattice cells of each noise, whatever the chunk.
constexpr std::uint64_t kBoundSamples = 16;
// The samples of a buffer fill at block resolution, and at cell resolution (its `detail`).
constexpr std::uint64_t kBlockSamples = 16 * 16 * 16;
constexpr std::uint64_t kCellSamples = 48 * 48 * 48;
// The columns of a chunk's heightmap.
constexpr std::uint64_t kColumns = 256;
// What each cell (3 to a block on each axis) a ray crosses costs a sight query.
constexpr std::uint64_t kSightCellWork = 3;
// What one expansion of a route search costs besides its looks at the ground (its open
// list and its two maps), and what one look at a block costs: a step tries each vertical
// offset in each of four directions until one stands.
constexpr std::uint64_t kExpansionWork = 128;
constexpr std::uint64_t kStandLookWork = 2;
// Blocks of a captured box read (and later written to the database) per instruction.
constexpr std::uint64_t kCaptureBlocksPerInstruction = 1;
// What a table argument costs for each entry the function walks or copies, and the bytes
// of its strings at a copy's rate; a walk deeper than `kSpecDepth` counts its tables alone.
constexpr std::uint64_t kSpecEntryWork = 1;
// A registrar checks an entry of a nested table (a light's channels, a drop, an absorb
// rule) and makes its own copy of the table: several times a top-level field's work. Each
// nested table costs besides its entries (read, walked for unknown keys, its record made
// and filed): a block with every field measures about 2.5 µs a nested table.
constexpr std::uint64_t kNestedSpecEntryWork = 12;
constexpr std::uint64_t kNestedSpecTableWork = 40;
constexpr int kSpecDepth = 4;
// The octaves a noise takes when its options name none, and the most it takes.
constexpr std::uint64_t kDefaultOctaves = 4;
constexpr std::uint64_t kMaxOctaves = 16;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The whole number at `index` (an integer or a whole float), or `otherwise`.
std::int64_t integer_at(lua_State* L, int index, std::int64_t otherwise) {
  int is_number = 0;
  const lua_Number value = lua_tonumberx(L, index, &is_number);
  if (!is_number || !std::isfinite(value)) return otherwise;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// Whether the table at `table` has a metatable (whose `__index` may answer anything for a
// key it lacks).
bool has_metatable(lua_State* L, int table) {
  if (!lua_getmetatable(L, table)) return false;
  lua_pop(L, 1);
  return true;
}

// Field `key` of the table at `table` as a whole number, read raw; `otherwise` when it is
// absent, and `worst` when it is absent from a table with a metatable (its `__index` may
// answer anything; a field the table holds is read without it).
std::int64_t field_at(lua_State* L, int table, const char* key, std::int64_t otherwise,
                      std::int64_t worst) {
  if (!lua_istable(L, table)) return otherwise;
  lua_pushstring(L, key);
  const bool absent = lua_rawget(L, table) == LUA_TNIL;
  const std::int64_t value = absent ? otherwise : integer_at(L, -1, otherwise);
  lua_pop(L, 1);
  return absent && has_metatable(L, table) ? worst : value;
}

// Field `key` of the table at `table` as a finite number, read raw; none when it is absent
// or no finite number.
std::optional<double> number_field(lua_State* L, int table, const char* key) {
  if (!lua_istable(L, table)) return std::nullopt;
  lua_pushstring(L, key);
  lua_rawget(L, table);
  int is_number = 0;
  const lua_Number value = lua_tonumberx(L, -1, &is_number);
  lua_pop(L, 1);
  if (!is_number || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The x, y, z fields of the point tables at `a` and `b`, read raw: the sum of the distances
// along the axes (0 for a call refused before any work), or none when a coordinate is left
// to a metatable (which may answer anything).
std::optional<double> axis_distance(lua_State* L, int a, int b) {
  if (!lua_istable(L, a) || !lua_istable(L, b)) return 0.0;  // refused before any work
  double sum = 0;
  for (const char* axis : {"x", "y", "z"}) {
    const auto from = number_field(L, a, axis);
    const auto to = number_field(L, b, axis);
    if (!from || !to) {
      // A plain table lacking a coordinate is refused before any work.
      if (has_metatable(L, a) || has_metatable(L, b)) return std::nullopt;
      return 0.0;
    }
    sum += std::abs(*to - *from);
  }
  return sum;
}

// Whether field `key` of the table at `table` is set, read raw.
bool given_at(lua_State* L, int table, const char* key) {
  if (!lua_istable(L, table)) return false;
  lua_pushstring(L, key);
  const bool given = lua_rawget(L, table) != LUA_TNIL;
  lua_pop(L, 1);
  return given;
}

// The octaves the noise options at `table` ask for: 0 counts as 1, more than 16 as 16.
std::uint64_t octaves_at(lua_State* L, int table) {
  const std::int64_t asked = field_at(L, table, "octaves", kDefaultOctaves, kMaxOctaves);
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(asked, 1, kMaxOctaves));
}

std::uint64_t size_at(lua_State* L, int index, std::string_view type) {
  return lua::handle_size(L, index, type);
}

// ---- Maps (self at 1; its size is its samples) ----

std::uint64_t map_samples(lua_State* L) { return size_at(L, 1, "MapHandle"); }

std::uint64_t map_pass(lua_State* L) { return map_samples(L) / kSamplesPerInstruction; }

std::uint64_t map_combine(lua_State* L) {  // the other map copied, then combined
  return 2 * map_samples(L) / kSamplesPerInstruction;
}

std::uint64_t map_noise(lua_State* L) {  // map:noise{octaves = ...}
  return saturating_product(map_samples(L), octaves_at(L, 2)) / kNoiseOctavesPerInstruction;
}

std::uint64_t map_blur(lua_State* L) {  // map:blur(radius): two passes of 2r + 1 taps
  const std::uint64_t samples = map_samples(L);
  const auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(samples)));
  const auto radius = static_cast<std::uint64_t>(std::clamp<std::int64_t>(integer_at(L, 2, 0), 0, side));
  return saturating_product(samples, 2 * (2 * radius + 1)) / kBlurTapsPerInstruction;
}

std::uint64_t map_fill(lua_State* L) {  // map:fill(density)
  return saturating_product(map_samples(L), size_at(L, 2, "DensityHandle")) /
         kProgramWorkPerInstruction;
}

// Each column's field read bilinearly, then a handle made: a few instructions a column.
std::uint64_t map_heightmap(lua_State*) { return 4 * kColumns; }

// ---- Buffers (self at 1; its size is its storage's bytes) ----

std::uint64_t buffer_pass(lua_State* L) {
  return size_at(L, 1, "BufferHandle") / kBufferBytesPerInstruction;
}

// A pass that also walks the list at `list` entry by entry.
std::uint64_t buffer_list_pass(lua_State* L, int list) {
  const std::uint64_t entries = lua_istable(L, list) ? lua_rawlen(L, list) : 0;
  return saturating_sum(buffer_pass(L), entries);
}

// The samples of a fill whose options (at `options`) may ask for cell resolution.
std::uint64_t fill_samples(lua_State* L, int options) {
  const bool cells = field_at(L, options, "detail", 0, 1) != 0 || given_at(L, options, "detail");
  return cells ? kCellSamples : kBlockSamples;
}

// The program at `index` run over `samples`.
std::uint64_t program_run(lua_State* L, int index, std::uint64_t samples) {
  return saturating_product(samples, size_at(L, index, "DensityHandle")) /
         kProgramWorkPerInstruction;
}

// The program in field `key` of the options table at `options`, read raw, run over
// `samples`; none when absent from a plain table, and the dearest program when absent
// from a table with a metatable (its `__index` may hand over any program).
std::uint64_t field_program_run(lua_State* L, int options, const char* key,
                                std::uint64_t samples) {
  if (!lua_istable(L, options)) return 0;
  lua_pushstring(L, key);
  const bool absent = lua_rawget(L, options) == LUA_TNIL;
  const std::uint64_t work = absent ? 0 : program_run(L, lua_gettop(L), samples);
  lua_pop(L, 1);
  return absent && has_metatable(L, options) ? UINT64_MAX : work;
}

// The columns of the plane a terraced fill reads (the chunk's and a ring around it).
constexpr std::uint64_t kPlaneColumns = 18 * 18;

// buffer:fill_fluid_terraced{level = ..., within = ...}: both programs over the plane, and a
// `level` that reads height twice more at each column, one sample at a time (at the rate
// of `DensityHandle.at`, eight times a batch's).
std::uint64_t buffer_terraced(lua_State* L) {
  const std::uint64_t level = saturating_sum(
      field_program_run(L, 2, "level", kPlaneColumns),
      field_program_run(L, 2, "level", 2 * kPlaneColumns * 2 * kProgramWorkPerInstruction));
  return saturating_sum(buffer_pass(L),
                        saturating_sum(level, field_program_run(L, 2, "within", kPlaneColumns)));
}

// buffer:fill_cover(material, cells, {take = ...}): `take` at every cell that may start a run.
std::uint64_t buffer_cover(lua_State* L) {
  return saturating_sum(buffer_pass(L), field_program_run(L, 3, "take", kCellSamples));
}

// buffer:fill_layers(depth, code, layers): both programs at every block.
std::uint64_t buffer_layers(lua_State* L) {
  return saturating_sum(buffer_list_pass(L, 4), saturating_sum(program_run(L, 2, kBlockSamples),
                                                               program_run(L, 3, kBlockSamples)));
}

// buffer:fill_palette(density, bands, options)
std::uint64_t buffer_palette(lua_State* L) {
  return saturating_sum(buffer_list_pass(L, 3), program_run(L, 2, fill_samples(L, 4)));
}

std::uint64_t buffer_density(lua_State* L) {  // buffer:fill_density(density, material, options)
  return saturating_sum(buffer_pass(L), program_run(L, 2, fill_samples(L, 4)));
}

// buffer:scatter{schematics = {...}, ...}: every schematic listed may land in every column.
std::uint64_t buffer_scatter(lua_State* L) {
  std::uint64_t blocks = 0;
  if (lua_istable(L, 2) && !lua_getmetatable(L, 2)) {
    lua_pushliteral(L, "schematics");
    if (lua_rawget(L, 2) == LUA_TTABLE) {
      const auto count = static_cast<lua_Integer>(std::min<std::size_t>(lua_rawlen(L, -1), 4096));
      for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(L, -1, i);
        blocks = saturating_sum(blocks, size_at(L, -1, "SchematicHandle") + 1);
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  } else if (lua_istable(L, 2)) {
    lua_pop(L, 1);  // the metatable
  }
  return saturating_sum(buffer_pass(L), saturating_product(blocks, kColumns * kScatterBlockWork));
}

// ---- Density programs (self at 1; its size is its work per sample) ----

// One sample evaluated alone runs each operation without the batch's sharing: eight times
// a fill's rate.
std::uint64_t density_at(lua_State* L) {
  return saturating_product(size_at(L, 1, "DensityHandle"), 2);
}

std::uint64_t density_bounds(lua_State* L) {
  return saturating_product(size_at(L, 1, "DensityHandle"), kBoundSamples) /
         kProgramWorkPerInstruction;
}

// ---- Generation functions ----

std::uint64_t noise_heightmap(lua_State* L) {  // game.noise_heightmap(pos, options)
  return kColumns * octaves_at(L, 2) / kNoiseOctavesPerInstruction;
}

std::uint64_t stamp_schematic(lua_State* L) {  // game.stamp_schematic(schematic, pos, options)
  return saturating_product(size_at(L, 1, "SchematicHandle"), kStampBlockWork);
}

// ---- World queries ----

// game.line_of_sight(from, to): a ray through the cells between, at most `kMaxDistance`
// blocks long (a longer one is refused before it is cast).
std::uint64_t line_of_sight(lua_State* L) {
  constexpr double kMostCells = 3 * 3 * sight::kMaxDistance;  // the axes' cells, summed
  const std::optional<double> blocks = axis_distance(L, 1, 2);
  const double cells = blocks ? std::min(3 * *blocks, kMostCells) : kMostCells;
  return static_cast<std::uint64_t>(cells) * kSightCellWork;
}

// An option of the route search at `table` within 0..`most`, read as `field_at` does.
std::uint64_t path_option(lua_State* L, int table, const char* key, std::int64_t otherwise,
                          std::int64_t most) {
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(
      field_at(L, table, key, otherwise, most), 0, most));
}

// game.find_path(from, to, options): up to `budget` expansions, each trying the vertical
// offsets within the climb and the drop in four directions.
std::uint64_t find_path(lua_State* L) {
  constexpr std::int64_t kReach = 2 * std::int64_t{path::kSearchLimit};
  std::uint64_t expansions = path::kDefaultBudget;
  std::uint64_t offsets = 1 + 1 + 3;  // the defaults: level, one up, three down
  if (lua_istable(L, 3)) {
    expansions = path_option(L, 3, "budget", path::kDefaultBudget, path::kMostBudget);
    if (expansions == 0) expansions = path::kDefaultBudget;
    offsets = 1 + path_option(L, 3, "step_up", 1, kReach) + path_option(L, 3, "max_drop", 3, kReach);
  }
  return saturating_product(expansions, kExpansionWork + 4 * offsets * kStandLookWork);
}

// game.plans.capture(name, from, to): every block of the box read, at most
// `kMaxCaptureSide` on a side (a longer box is refused before it is read).
std::uint64_t plan_capture(lua_State* L) {
  constexpr double kSide = plan::kMaxCaptureSide;
  if (!lua_istable(L, 2) || !lua_istable(L, 3)) return 0;
  double volume = 1;
  for (const char* axis : {"x", "y", "z"}) {
    const auto from = number_field(L, 2, axis);
    const auto to = number_field(L, 3, axis);
    if (!from || !to) {
      if (!has_metatable(L, 2) && !has_metatable(L, 3)) return 0;  // refused
      volume *= kSide;
      continue;
    }
    const double side = std::abs(std::floor(*to) - std::floor(*from)) + 1;
    if (side > kSide) return 0;  // refused before a block is read
    volume *= side;
  }
  return static_cast<std::uint64_t>(volume) / kCaptureBlocksPerInstruction;
}

// game.schematic(blocks): each block's five entries read through protected calls.
constexpr std::uint64_t kSchematicBlockWork = 32;

// ---- Tables the caller sizes ----

// The entries of the table at `index` and of the tables it holds, to `depth` levels, and
// the bytes of their strings; read raw (what a metatable answers runs as Lua, counted
// there). Stops once `*left` is spent: the call is then past its budget anyway.
struct NestedWork {
  std::uint64_t entry = kSpecEntryWork;  // each entry of a nested table
  std::uint64_t table = 0;               // each nested table, besides its entries
};

void walk_table(lua_State* L, int index, int depth, std::uint64_t& work, std::uint64_t left,
                NestedWork nested_work = {}) {
  if (depth > kSpecDepth || !lua_checkstack(L, 3)) return;
  const int table = lua_absindex(L, index);
  lua_pushnil(L);
  // lua_next raises only for a key the walk did not hand out; none is pushed here.
  while (lua_next(L, table) != 0) {
    work = saturating_sum(work, depth == 1 ? kSpecEntryWork : nested_work.entry);
    for (const int at : {-2, -1}) {
      if (lua_type(L, at) == LUA_TSTRING)
        work = saturating_sum(work, lua_rawlen(L, at) / budget::kBytesPerInstruction);
    }
    if (lua_type(L, -1) == LUA_TTABLE) {
      work = saturating_sum(work, nested_work.table);
      walk_table(L, -1, depth + 1, work, left, nested_work);
    }
    lua_pop(L, 1);
    if (work > left) {
      lua_pop(L, 1);  // the key
      return;
    }
  }
}

// The entries of the table arguments, those of nested tables (and the tables) at
// `nested_work`.
std::uint64_t walked(lua_State* L, NestedWork nested_work) {
  const std::uint64_t left = budget::remaining(L);
  std::uint64_t work = 0;
  for (int i = 1, top = lua_gettop(L); i <= top && work <= left; ++i)
    if (lua_type(L, i) == LUA_TTABLE) walk_table(L, i, 1, work, left, nested_work);
  return work;
}

// A function that reads, checks or copies its table arguments (a spec, a list of stacks, a
// dialog's tree): their entries.
std::uint64_t tables_walked(lua_State* L) { return walked(L, {}); }

// A registrar's spec: its entries, a nested table's (and the table) at their higher rates.
std::uint64_t spec_walked(lua_State* L) {
  return walked(L, {kNestedSpecEntryWork, kNestedSpecTableWork});
}

// game.schematic(blocks)
std::uint64_t schematic_blocks(lua_State* L) {
  const std::uint64_t blocks = lua_istable(L, 1) ? lua_rawlen(L, 1) : 0;
  return saturating_sum(tables_walked(L), saturating_product(blocks, kSchematicBlockWork));
}

// The entries of the list at 1 (a spec's blocks or a program's nodes are walked one by one).
std::uint64_t listed(lua_State* L) { return lua_istable(L, 1) ? lua_rawlen(L, 1) : 0; }

// ---- The table ----

constexpr std::uint64_t kFlat = kCallWork;
// What a `game` function's call costs besides its arguments: the crossing, a service slot's
// lock, a lookup or a write, the answer's table (a world read measures about 4 µs).
constexpr std::uint64_t kGame = 128;
// An entity read or change copies the whole entity and builds or reads its table.
constexpr std::uint64_t kEntityCall = 384;
// A registration checks its spec and files it (a textured block, one nested table, measures
// about 11 µs): a mod registering the most blocks, 65,534, must still load within its
// budget. The count is the same on every machine, so a little to spare is enough (about
// 18.9 M of its 20 M).
// A hook's registration only appends to a list.
constexpr std::uint64_t kRegister = 191;
// A write of one block or cell into a generation buffer.
constexpr std::uint64_t kBufferWrite = 64;
constexpr std::uint64_t kDrawWork = kDrawCallWork;
// A call that always fails: its error's text is made and raised.
constexpr std::uint64_t kRefusal = 64;

// clang-format off
constexpr std::array kTable = std::to_array<Cost>({
    {"BufferHandle.fill_all", kFlat, buffer_pass},
    {"BufferHandle.fill_below_heightmap", kFlat, buffer_pass},
    {"BufferHandle.fill_cover", kFlat, buffer_cover},
    {"BufferHandle.fill_density", kFlat, buffer_density},
    {"BufferHandle.fill_fluid_below", kFlat, buffer_pass},
    {"BufferHandle.fill_fluid_terraced", kFlat, buffer_terraced},
    {"BufferHandle.fill_layers", kFlat, buffer_layers},
    {"BufferHandle.fill_palette", kFlat, buffer_palette},
    {"BufferHandle.is_expanded", kFlat, nullptr},
    {"BufferHandle.scatter", kFlat, buffer_scatter},
    {"BufferHandle.set_block", kBufferWrite, nullptr},
    {"BufferHandle.set_subnode", kBufferWrite, nullptr},
    {"BufferHandle.set_subnode_world", kBufferWrite, nullptr},
    {"BufferHandle.set_world", kBufferWrite, nullptr},
    {"DensityHandle.at", kFlat, density_at},
    {"DensityHandle.bounds", kFlat, density_bounds},
    {"DensityHandle.len", kFlat, nullptr},
    {"ExportView.__index", kFlat, nullptr},
    {"ExportView.__len", 2 * kFlat, nullptr},
    {"ExportView.__newindex", kRefusal, nullptr},
    {"ExportView.__pairs", kFlat, nullptr},
    {"Heightmap.len", kFlat, nullptr},
    {"MapHandle.blur", kFlat, map_blur},
    {"MapHandle.clamp", kFlat, map_pass},
    {"MapHandle.combine", kFlat, map_combine},
    {"MapHandle.fill", kFlat, map_fill},
    {"MapHandle.heightmap", kFlat, map_heightmap},
    {"MapHandle.noise", kFlat, map_noise},
    {"MapHandle.offset", kFlat, map_pass},
    {"MapHandle.scale", kFlat, nullptr},
    {"MapHandle.scale_by", kFlat, map_pass},
    {"MapHandle.side", kFlat, nullptr},
    {"SchematicHandle.len", kFlat, nullptr},
    {"StreamHandle.below", kFlat, nullptr},
    {"StreamHandle.next_bool", kFlat, nullptr},
    {"game.bind_sound", kGame, tables_walked},
    {"game.block_of", kGame, tables_walked},
    {"game.break_container", kGame, tables_walked},
    {"game.chat_to", kGame, tables_walked},
    {"game.close_container", kGame, tables_walked},
    {"game.close_dialog", kGame, tables_walked},
    {"game.container", kGame, tables_walked},
    {"game.container_give", kGame, tables_walked},
    {"game.container_holder", kGame, tables_walked},
    {"game.container_take", kGame, tables_walked},
    {"game.containers", kGame, tables_walked},
    {"game.content_hash", kGame, tables_walked},
    {"game.create_domain", kGame, tables_walked},
    {"game.cue", kGame, tables_walked},
    {"game.density", kGame, listed},
    {"game.despawn_entity", kGame, tables_walked},
    {"game.destroy_domain", kGame, tables_walked},
    {"game.dismount", kGame, tables_walked},
    {"game.emit_particles", kGame, tables_walked},
    {"game.entities_in_radius", kGame, nullptr},
    {"game.entity", kEntityCall, tables_walked},
    {"game.export", kGame, tables_walked},
    {"game.exports", kGame, tables_walked},
    {"game.find_path", kGame, find_path},
    {"game.flash", kGame, tables_walked},
    {"game.flat_heightmap", kGame, tables_walked},
    {"game.fluid_id", kGame, tables_walked},
    {"game.get_block", kGame, tables_walked},
    {"game.get_block_id", kGame, tables_walked},
    {"game.get_fluid", kGame, tables_walked},
    {"game.get_light", kGame, tables_walked},
    {"game.get_tool", kGame, tables_walked},
    {"game.give", kGame, tables_walked},
    {"game.hardness", kGame, tables_walked},
    {"game.heading", kGame, tables_walked},
    {"game.held", kGame, tables_walked},
    {"game.inventory", kGame, tables_walked},
    {"game.is_operator", kGame, tables_walked},
    {"game.lightning", kGame, tables_walked},
    {"game.line_of_sight", kGame, line_of_sight},
    {"game.look_direction", kGame, tables_walked},
    {"game.looking_at", kGame, tables_walked},
    {"game.make_container", kGame, tables_walked},
    {"game.map", kGame, tables_walked},
    {"game.mount", kGame, tables_walked},
    {"game.mounted", kGame, tables_walked},
    {"game.move_player", kGame, tables_walked},
    {"game.noise_heightmap", kGame, noise_heightmap},
    {"game.open_container", kGame, tables_walked},
    {"game.plans.capture", kGame, plan_capture},
    {"game.plans.forget", kGame, tables_walked},
    {"game.plans.info", kGame, tables_walked},
    {"game.plans.list", kGame, tables_walked},
    {"game.plans.stamp", kGame, tables_walked},
    {"game.play_loop", kGame, tables_walked},
    {"game.play_sound", kGame, tables_walked},
    {"game.player_entity", kGame, tables_walked},
    {"game.push_player", kGame, tables_walked},
    {"game.register_action", kRegister, spec_walked},
    {"game.register_block", kRegister, spec_walked},
    {"game.register_chunk_fog", kRegister, spec_walked},
    {"game.register_chunk_tint", kRegister, spec_walked},
    {"game.register_clouds", kRegister, spec_walked},
    {"game.register_domain", kRegister, spec_walked},
    {"game.register_fluid", kRegister, spec_walked},
    {"game.register_font", kRegister, spec_walked},
    {"game.register_hud_script", kRegister, spec_walked},
    {"game.register_item", kRegister, spec_walked},
    {"game.register_model", kRegister, spec_walked},
    {"game.register_on_action", kFlat, tables_walked},
    {"game.register_on_chat", kFlat, tables_walked},
    {"game.register_on_dialog_event", kFlat, tables_walked},
    {"game.register_on_dig_complete", kFlat, tables_walked},
    {"game.register_on_dig_start", kFlat, tables_walked},
    {"game.register_on_dismount", kFlat, tables_walked},
    {"game.register_on_domain_enter", kFlat, tables_walked},
    {"game.register_on_domain_exit", kFlat, tables_walked},
    {"game.register_on_entity_step", kFlat, tables_walked},
    {"game.register_on_fluid_flow", kFlat, tables_walked},
    {"game.register_on_generate", kFlat, tables_walked},
    {"game.register_on_place", kFlat, tables_walked},
    {"game.register_on_player_join", kFlat, tables_walked},
    {"game.register_on_player_leave", kFlat, tables_walked},
    {"game.register_on_player_move", kFlat, tables_walked},
    {"game.register_on_punch", kFlat, tables_walked},
    {"game.register_on_tick", kFlat, tables_walked},
    {"game.register_on_use", kFlat, tables_walked},
    {"game.register_on_use_entity", kFlat, tables_walked},
    {"game.register_on_world_init", kFlat, tables_walked},
    {"game.register_picture", kRegister, spec_walked},
    {"game.register_random_tick", kRegister, spec_walked},
    {"game.register_setting", kRegister, spec_walked},
    {"game.register_sky", kRegister, spec_walked},
    {"game.register_sound", kRegister, spec_walked},
    {"game.register_tool", kRegister, spec_walked},
    {"game.register_view", kRegister, spec_walked},
    {"game.rng_stream", kGame, tables_walked},
    {"game.schematic", kGame, schematic_blocks},
    {"game.schematic_shapes", kGame, tables_walked},
    {"game.select_slot", kGame, tables_walked},
    {"game.set_block", kGame, tables_walked},
    {"game.set_clouds", kGame, tables_walked},
    {"game.set_domain_sky", kGame, tables_walked},
    {"game.set_entity", kEntityCall, tables_walked},
    {"game.set_fluid", kGame, tables_walked},
    {"game.set_hover", kGame, tables_walked},
    {"game.set_hud", kGame, tables_walked},
    {"game.set_main_slots", kGame, tables_walked},
    {"game.set_player_abilities", kGame, tables_walked},
    {"game.set_precipitation", kGame, tables_walked},
    {"game.set_rainbow", kGame, tables_walked},
    {"game.set_sky_modifier", kGame, tables_walked},
    {"game.set_slot_grain", kGame, tables_walked},
    {"game.set_time_of_day", kGame, tables_walked},
    {"game.set_tool", kGame, tables_walked},
    {"game.setting", kGame, tables_walked},
    {"game.show_dialog", kGame, tables_walked},
    {"game.show_over", kGame, tables_walked},
    {"game.slot", kGame, tables_walked},
    {"game.spawn_entity", kEntityCall, tables_walked},
    {"game.stamp_schematic", kGame, stamp_schematic},
    {"game.star_in_view", kGame, tables_walked},
    {"game.stars", kGame, tables_walked},
    {"game.steer_entity", kGame, tables_walked},
    {"game.stop_loop", kGame, tables_walked},
    {"game.storage.get", kGame, tables_walked},
    {"game.storage.keys", kGame, tables_walked},
    {"game.storage.set", kGame, tables_walked},
    {"game.surface_at", kGame, tables_walked},
    {"game.tagged", kGame, tables_walked},
    {"game.tags", kGame, tables_walked},
    {"game.take", kGame, tables_walked},
    {"game.time_of_day", kGame, tables_walked},
    {"game.transfer_entity", kGame, tables_walked},
    {"game.update_dialog", kGame, tables_walked},
    {"game.world_option", kGame, tables_walked},
    {"game.world_position", kGame, tables_walked},
    {"hud.bar", kDrawWork, nullptr},
    {"hud.hide_builtin", kDrawWork, nullptr},
    {"hud.icon", kDrawWork, nullptr},
    {"hud.image", kDrawWork, nullptr},
    {"hud.on_draw", kDrawWork, nullptr},
    {"hud.rect", kDrawWork, nullptr},
    {"hud.screen", kDrawWork, nullptr},
    {"hud.text", kDrawWork, nullptr},
});
// clang-format on

// ---- The Lua library (the sandbox wraps each function its row charges) ----
// The count hook sees only Lua instructions, so a library function that loops in C is
// charged its work: one instruction per element it moves or per
// `budget::kTextBytesPerInstruction` bytes of text it treats one by one, a walk of the
// heap per `budget::kBytesPerInstruction`. Before the call by what its arguments ask for
// (so a huge range fails at once), after it by the text it made (`Rule::kText`).

using budget::kTextBytesPerInstruction;

// The integer at `index` (an integer, a whole float or a string holding one, as the
// library reads it), or `otherwise`.
lua_Integer integer_or(lua_State* L, int index, lua_Integer otherwise) {
  int is_integer = 0;
  const lua_Integer value = lua_tointegerx(L, index, &is_integer);
  return is_integer ? value : otherwise;
}

// Elements in first..last.
std::uint64_t span(lua_Integer first, lua_Integer last) {
  if (last < first) return 0;
  return static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
}

// The length of the table at 1 (through `__len`, which runs as the mod's code), or 0.
lua_Integer table_length(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) return 0;
  return luaL_len(L, 1);
}

std::uint64_t string_rep(lua_State* L) {  // string.rep(s, n [, sep])
  const lua_Integer n = integer_or(L, 2, 0);
  if (n <= 0) return 0;
  // A number given for s becomes text of at most a few dozen bytes.
  const std::uint64_t piece = (lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 32) +
                              (lua_type(L, 3) == LUA_TSTRING ? lua_rawlen(L, 3) : 0);
  // An empty piece still costs a turn of the copying loop.
  return saturating_sum(saturating_product(static_cast<std::uint64_t>(n),
                                           std::max<std::uint64_t>(piece, 1)) /
                            kTextBytesPerInstruction,
                        1);
}

// string.byte(s [, i [, j]]): the bytes it reads; string.sub(s [, i [, j]]) copies no more
// than its result, which is charged after. Neither reads the rest of a long subject.
std::uint64_t string_slice(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  const auto length = static_cast<lua_Integer>(lua_rawlen(L, 1));
  auto position = [length](lua_Integer at) {
    return at >= 0 ? at : std::max<lua_Integer>(length + at + 1, 0);
  };
  const lua_Integer first = std::max<lua_Integer>(position(integer_or(L, 2, 1)), 1);
  const lua_Integer last = std::min(position(integer_or(L, 3, first)), length);
  return span(first, last) / kTextBytesPerInstruction;
}

// string.packsize(fmt) and string.unpack(fmt, s): each option of the format is read one
// byte at a time, whether or not it moves any data (" " and "!" move none).
std::uint64_t pack_format(lua_State* L) {
  return lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 0;
}

// string.pack(fmt, ...) pads a value to the size its format gives ("c1000000" over an empty
// string): the sizes written in the format, together, bound what it adds; and its options.
std::uint64_t string_pack(lua_State* L) {
  std::size_t length = 0;
  const char* format = lua_tolstring(L, 1, &length);
  if (format == nullptr) return 0;
  std::uint64_t sizes = 0;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && format[i] >= '0' && format[i] <= '9') {
      number =
          std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(format[i] - '0'), UINT32_MAX);
    } else {
      sizes = saturating_sum(sizes, number);
      number = 0;
    }
  }
  return saturating_sum(sizes / kTextBytesPerInstruction, length);
}

// string.format(fmt, ...): each conversion, a float's by its digits, a quoted text's by its
// bytes (escapes are written one at a time, some through C's formatting).
std::uint64_t string_format(lua_State* L) {
  std::size_t length = 0;
  const char* format = lua_tolstring(L, 1, &length);
  if (format == nullptr) return 0;
  const int top = lua_gettop(L);
  std::uint64_t work = 0;
  int argument = 1;
  for (std::size_t i = 0; i < length; ++i) {
    if (format[i] != '%') continue;
    if (++i < length && format[i] == '%') continue;
    while (i < length && std::string_view("-+ #0").contains(format[i])) ++i;
    while (i < length && format[i] >= '0' && format[i] <= '9') ++i;
    std::uint64_t precision = 6;
    if (i < length && format[i] == '.') {
      precision = 0;
      while (++i < length && format[i] >= '0' && format[i] <= '9')
        precision = std::min<std::uint64_t>(precision * 10 + static_cast<unsigned>(format[i] - '0'), 999);
    }
    if (i >= length || ++argument > top) break;  // Lua refuses it before any more work
    const char conversion = format[i];
    work = saturating_sum(work, kConversionWork);
    if (std::string_view("aAeEfFgG").contains(conversion))
      work = saturating_sum(work,
                            float_text_work(lua_tonumber(L, argument), conversion, precision));
    else if (conversion == 'q' && lua_type(L, argument) == LUA_TSTRING)
      work = saturating_sum(work, 2 * lua_rawlen(L, argument));
  }
  return work;
}

// utf8.char(...): each code point made into a string of its own before they are joined.
std::uint64_t utf8_char(lua_State* L) {
  return saturating_product(static_cast<std::uint64_t>(lua_gettop(L)), kNewTextWork);
}

// load(text): the parser's work past what the compile step charges by the text's shape
// (core/script/chunk_scan.h): a text of short statements naming new constants costs it
// over 250 ns a byte.
std::uint64_t load_text(lua_State* L) {
  return lua_type(L, 1) == LUA_TSTRING ? saturating_product(lua_rawlen(L, 1), 6) : 0;
}

// tostring(v): a number made into a new string (its conversion the VM charges as it makes
// it; any other value's text is a name and an address, or its `__tostring`, which runs
// counted).
std::uint64_t to_string(lua_State* L) {
  return lua_type(L, 1) == LUA_TNUMBER ? kNewTextWork : 0;
}

std::uint64_t table_move(lua_State* L) {  // table.move(a, f, e, t [, a2])
  return span(integer_or(L, 2, 1), integer_or(L, 3, 0));
}

// The elements from `pos` (at `at`) to the end of the table at 1, which shift.
std::uint64_t shifted(lua_State* L, int at) {
  const lua_Integer length = table_length(L);
  return span(integer_or(L, at, length), length);
}
std::uint64_t table_insert(lua_State* L) {  // table.insert(t, [pos,] v)
  return lua_gettop(L) >= 3 ? shifted(L, 2) : 0;
}
std::uint64_t table_remove(lua_State* L) {  // table.remove(t [, pos])
  return lua_gettop(L) >= 2 ? shifted(L, 2) : 0;
}

// The range i..j (j defaulting to the table's length) given from argument `at`.
std::uint64_t table_range(lua_State* L, int at) {
  const lua_Integer j = lua_isnoneornil(L, at + 1) ? table_length(L) : integer_or(L, at + 1, 0);
  return span(integer_or(L, at, 1), j);
}
// table.concat(t, sep, i, j): each element, and each number made into a new string (read
// raw; an element only `__index` gives counts as one). The VM charges a number's
// conversion as it makes it.
std::uint64_t table_concat(lua_State* L) {
  const std::uint64_t elements = table_range(L, 3);
  // Past what the arming has left, the count is all that is needed: it ends the entry.
  if (elements == 0 || elements >= budget::remaining(L) || lua_type(L, 1) != LUA_TTABLE)
    return elements;
  const bool given = lua_getmetatable(L, 1) != 0;
  if (given) lua_pop(L, 1);
  const lua_Integer first = integer_or(L, 3, 1);
  std::uint64_t work = elements;
  for (std::uint64_t k = 0; k < elements; ++k) {
    const int type = lua_rawgeti(L, 1, first + static_cast<lua_Integer>(k));
    lua_pop(L, 1);
    if (type == LUA_TSTRING) continue;
    if (type != LUA_TNUMBER && !given) break;  // concat refuses it here
    work = saturating_sum(work, kNewTextWork);
  }
  return work;
}
std::uint64_t table_unpack(lua_State* L) { return table_range(L, 2); }  // (t, i, j)

// collectgarbage(["collect"]) walks the heap, and so may a step of any size but 0.
std::uint64_t collect_garbage(lua_State* L) {
  const char* given = lua_tostring(L, 1);
  const std::string_view option = given == nullptr ? "collect" : given;
  const bool walks = option == "collect" || (option == "step" && integer_or(L, 2, 0) != 0);
  if (!walks) return 0;
  return static_cast<std::uint64_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 /
         budget::kBytesPerInstruction;
}

// select(n, ...): the values it hands on (none for "#" or a bad index, which it refuses).
std::uint64_t select_values(lua_State* L) {
  const int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') return 0;
  lua_Integer i = integer_or(L, 1, 0);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  return i >= 1 ? static_cast<std::uint64_t>(n - i) : 0;
}

// assert(v, ...): the values it hands on when v holds.
std::uint64_t assert_values(lua_State* L) {
  return lua_toboolean(L, 1) ? static_cast<std::uint64_t>(lua_gettop(L)) : 0;
}

// rawequal(a, b): two strings of one length are compared byte by byte.
std::uint64_t raw_compare(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING ||
      lua_rawlen(L, 1) != lua_rawlen(L, 2))
    return 0;
  return lua_rawlen(L, 1) / budget::kBytesPerInstruction;
}

// A wrapped library row's flat part: the wrapping's own cost; its arguments and results pay
// the rest.
constexpr std::uint64_t kWrap = kWrappedCallWork;
// What the guard of `setmetatable` costs: it looks at both tables' metatables and fields.
constexpr std::uint64_t kGuardWork = 8;
constexpr Rule kText = Rule::kText;
constexpr Rule kCall = Rule::kCall;
constexpr Rule kOwn = Rule::kOwn;

// Every function of the base library the sandbox leaves to scripts, and of its `string`,
// `table`, `math`, `utf8` and `coroutine` tables; and the sandbox's `load`, `require` and
// log functions, which are charged by the same rules.
// clang-format off
constexpr std::array kLibrary = std::to_array<Cost>({
    {"assert", 0, assert_values, kOwn},
    {"collectgarbage", kWrap, collect_garbage, kText},
    {"coroutine.close", 0, nullptr, kCall},
    {"coroutine.create", 0, nullptr, kCall},
    {"coroutine.isyieldable", 0, nullptr, kCall},
    {"coroutine.resume", 0, nullptr, kCall},
    {"coroutine.running", 0, nullptr, kCall},
    {"coroutine.status", 0, nullptr, kCall},
    {"coroutine.wrap", 0, nullptr, kCall},
    {"coroutine.yield", 0, nullptr, kCall},
    {"error", 0, nullptr, kCall},
    {"game.log", kLogLineWork, nullptr, kText},
    {"getmetatable", 0, nullptr, kCall},
    {"hud.log", kLogLineWork, nullptr, kText},
    {"ipairs", 0, nullptr, kCall},
    {"load", kWrap, load_text, kText},
    {"math.abs", 0, nullptr, kCall},
    {"math.acos", 0, nullptr, kCall},
    {"math.asin", 0, nullptr, kCall},
    {"math.atan", 0, nullptr, kCall},
    {"math.atan2", 0, nullptr, kCall},
    {"math.ceil", 0, nullptr, kCall},
    {"math.cos", 0, nullptr, kCall},
    {"math.cosh", 0, nullptr, kCall},
    {"math.deg", 0, nullptr, kCall},
    {"math.exp", 0, nullptr, kCall},
    {"math.floor", 0, nullptr, kCall},
    {"math.fmod", 0, nullptr, kCall},
    {"math.frexp", 0, nullptr, kCall},
    {"math.ldexp", 0, nullptr, kCall},
    {"math.log", 0, nullptr, kCall},
    {"math.log10", 0, nullptr, kCall},
    {"math.max", kWrap, nullptr, kText},
    {"math.min", kWrap, nullptr, kText},
    {"math.modf", 0, nullptr, kCall},
    {"math.pow", 0, nullptr, kCall},
    {"math.rad", 0, nullptr, kCall},
    {"math.random", 0, nullptr, kCall},
    {"math.randomseed", 0, nullptr, kCall},
    {"math.sin", 0, nullptr, kCall},
    {"math.sinh", 0, nullptr, kCall},
    {"math.sqrt", 0, nullptr, kCall},
    {"math.tan", 0, nullptr, kCall},
    {"math.tanh", 0, nullptr, kCall},
    {"math.tointeger", 0, nullptr, kCall},
    {"math.type", 0, nullptr, kCall},
    {"math.ult", 0, nullptr, kCall},
    {"next", 0, nullptr, kCall},
    {"pairs", 0, nullptr, kCall},
    {"pcall", 0, nullptr, kCall},
    {"print", kWrap, nullptr, kText},
    {"rawequal", 0, raw_compare, kOwn},
    {"rawget", 0, nullptr, kCall},
    {"rawlen", 0, nullptr, kCall},
    {"rawset", 0, nullptr, kCall},
    {"require", kCallWork, nullptr},
    {"select", 0, select_values, kOwn},
    {"setmetatable", kGuardWork, nullptr, kOwn},
    {"string.byte", kWrap, string_slice, Rule::kSlice},
    {"string.char", kWrap, nullptr, kText},
    {"string.dump", kWrap, nullptr, kText},
    {"string.find", kWrap, nullptr, kText},
    {"string.format", kWrap, string_format, kText},
    {"string.gmatch", kWrap, nullptr, kText},
    {"string.gsub", kWrap, nullptr, kText},
    {"string.len", 0, nullptr, kCall},
    {"string.lower", kWrap, nullptr, kText},
    {"string.match", kWrap, nullptr, kText},
    {"string.pack", kWrap, string_pack, kText},
    {"string.packsize", kWrap, pack_format, kText},
    {"string.rep", kWrap, string_rep, kText},
    {"string.reverse", kWrap, nullptr, kText},
    {"string.sub", kWrap, nullptr, Rule::kSlice},
    {"string.unpack", kWrap, pack_format, kText},
    {"string.upper", kWrap, nullptr, kText},
    {"table.concat", kWrap, table_concat, kText},
    {"table.insert", kWrap, table_insert, kText},
    {"table.move", kWrap, table_move, kText},
    {"table.pack", kWrap, nullptr, kText},
    {"table.remove", kWrap, table_remove, kText},
    {"table.sort", 1, nullptr, kOwn},
    {"table.unpack", kWrap, table_unpack, kText},
    {"tonumber", kWrap, nullptr, kText},
    {"tostring", 0, to_string, kOwn},
    {"type", 0, nullptr, kCall},
    {"utf8.char", kWrap, utf8_char, kText},
    {"utf8.codepoint", kWrap, nullptr, kText},
    {"utf8.codes", 0, nullptr, kCall},
    {"utf8.len", kWrap, nullptr, kText},
    {"utf8.offset", kWrap, nullptr, kText},
    {"warn", kWrap, nullptr, kText},
    {"xpcall", 0, nullptr, kCall},
});
// clang-format on

// Both lists as one, in name order: what `table` and `find` serve.
constexpr auto kRows = [] {
  std::array<Cost, kTable.size() + kLibrary.size()> rows{};
  std::merge(kTable.begin(), kTable.end(), kLibrary.begin(), kLibrary.end(), rows.begin(),
             [](const Cost& a, const Cost& b) { return a.name < b.name; });
  return rows;
}();

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kRows.size(); ++i)
    if (!(kRows[i - 1].name < kRows[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the cost tables are kept sorted by name, each name once");

// The bytes of the strings at 1..top.
std::uint64_t string_bytes(lua_State* L) {
  std::uint64_t bytes = 0;
  for (int i = 1, top = lua_gettop(L); i <= top; ++i)
    if (lua_type(L, i) == LUA_TSTRING) bytes = saturating_sum(bytes, lua_rawlen(L, i));
  return bytes;
}

}  // namespace

std::span<const Cost> table() { return kRows; }

const Cost* find(std::string_view name) {
  const auto* at = std::lower_bound(kRows.begin(), kRows.end(), name,
                                    [](const Cost& row, std::string_view n) { return row.name < n; });
  return at != kRows.end() && at->name == name ? &*at : nullptr;
}

std::uint64_t work_of(const Cost& cost, lua_State* L) {
  std::uint64_t work = cost.flat;
  switch (cost.rule) {
    case Rule::kArguments:
    case Rule::kText:
    case Rule::kSlice: {
      work = saturating_sum(work, static_cast<std::uint64_t>(lua_gettop(L)));
      if (cost.rule == Rule::kArguments)
        work = saturating_sum(work, string_bytes(L) / budget::kBytesPerInstruction);
      else if (cost.rule == Rule::kText)
        work = saturating_sum(work, string_bytes(L) / kTextBytesPerInstruction);
      break;
    }
    case Rule::kOwn:
      break;
    case Rule::kCall:
      return 0;
  }
  if (cost.estimate != nullptr) work = saturating_sum(work, cost.estimate(L));
  return work;
}

std::uint64_t program_work(std::uint64_t work, std::uint64_t samples, std::uint64_t singles) {
  return saturating_sum(saturating_product(work, samples) / kProgramWorkPerInstruction,
                        saturating_product(saturating_product(work, singles), 2));
}

std::uint64_t names_work(std::span<const std::string> names, std::uint64_t each) {
  std::uint64_t bytes = 0;
  for (const std::string& name : names) bytes += name.size();
  return saturating_sum(saturating_product(names.size(), each),
                        bytes / budget::kBytesPerInstruction);
}

std::uint64_t work_made(const Cost& cost, lua_State* L) {
  if (cost.rule != Rule::kText && cost.rule != Rule::kSlice) return 0;
  return saturating_sum(static_cast<std::uint64_t>(lua_gettop(L)),
                        string_bytes(L) / kTextBytesPerInstruction);
}

// What C's exact conversion of a float to decimal text costs (tostring, `%g`, `%.99f`): a
// few hundred nanoseconds at the least, and it works through the number's binary digits,
// 64 at a time, once per decimal digit it writes. Hexadecimal (`%a`) is exact at once.
std::uint64_t float_text_work(double value, char conversion, std::uint64_t precision) {
  if (!std::isfinite(value) || conversion == 'a' || conversion == 'A') return kFloatTextWork;
  int exponent = 0;
  std::frexp(value, &exponent);
  const auto magnitude = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
  std::uint64_t digits = precision + 1;
  // Fixed notation writes every digit of the whole part too (about 0.30103 per binary one).
  if ((conversion == 'f' || conversion == 'F') && exponent > 0) digits += magnitude * 30103 / 100000;
  return kFloatTextWork + (magnitude / 64 + 1) * digits / 2;
}

}  // namespace orrvik_core::script::engine_costs
