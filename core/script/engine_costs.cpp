// The cost table of the engine's functions and the formulas of its heavy rows.
#include "core/script/engine_costs.h"

#include <lua5.4/lua.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "core/script/budget.h"
#include "core/script/lua_handle.h"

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
// Schematic blocks one instruction of a stamp or a scatter pays for.
constexpr std::uint64_t kBlocksPerInstruction = 1;
// What a density bound over a chunk costs against one sample of its program: it looks at
// a few lattice cells of each noise, whatever the chunk.
constexpr std::uint64_t kBoundSamples = 16;
// The samples of a buffer fill at block resolution, and at cell resolution (its `detail`).
constexpr std::uint64_t kBlockSamples = 16 * 16 * 16;
constexpr std::uint64_t kCellSamples = 48 * 48 * 48;
// The columns of a chunk's heightmap.
constexpr std::uint64_t kColumns = 256;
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

// Field `key` of the table at `table` as a whole number, read raw; `otherwise` when it is
// absent, and `worst` when the table has a metatable (its `__index` may answer anything).
std::int64_t field_at(lua_State* L, int table, const char* key, std::int64_t otherwise,
                      std::int64_t worst) {
  if (!lua_istable(L, table)) return otherwise;
  if (lua_getmetatable(L, table)) {
    lua_pop(L, 1);
    return worst;
  }
  lua_pushstring(L, key);
  lua_rawget(L, table);
  const std::int64_t value = lua_isnil(L, -1) ? otherwise : integer_at(L, -1, otherwise);
  lua_pop(L, 1);
  return value;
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

std::uint64_t buffer_layers(lua_State* L) { return buffer_list_pass(L, 4); }
std::uint64_t buffer_palette(lua_State* L) { return buffer_list_pass(L, 3); }

std::uint64_t buffer_density(lua_State* L) {  // buffer:fill_density(density, material, options)
  const bool cells = field_at(L, 4, "detail", 0, 1) != 0 || given_at(L, 4, "detail");
  const std::uint64_t samples = cells ? kCellSamples : kBlockSamples;
  return saturating_sum(buffer_pass(L), saturating_product(samples, size_at(L, 2, "DensityHandle")) /
                                            kProgramWorkPerInstruction);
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
  return saturating_sum(buffer_pass(L), saturating_product(blocks, kColumns) / kBlocksPerInstruction);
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
  return size_at(L, 1, "SchematicHandle") / kBlocksPerInstruction;
}

// The entries of the list at 1 (a spec's blocks or a program's nodes are walked one by one).
std::uint64_t listed(lua_State* L) { return lua_istable(L, 1) ? lua_rawlen(L, 1) : 0; }

// ---- The table ----

constexpr std::uint64_t kFlat = kCallWork;
constexpr std::uint64_t kDrawWork = kDrawCallWork;

// clang-format off
constexpr std::array kTable = std::to_array<Cost>({
    {"BufferHandle.fill_all", kFlat, buffer_pass},
    {"BufferHandle.fill_below_heightmap", kFlat, buffer_pass},
    {"BufferHandle.fill_cover", kFlat, buffer_pass},
    {"BufferHandle.fill_density", kFlat, buffer_density},
    {"BufferHandle.fill_fluid_below", kFlat, buffer_pass},
    {"BufferHandle.fill_fluid_terraced", kFlat, buffer_pass},
    {"BufferHandle.fill_layers", kFlat, buffer_layers},
    {"BufferHandle.fill_palette", kFlat, buffer_palette},
    {"BufferHandle.is_expanded", kFlat, nullptr},
    {"BufferHandle.scatter", kFlat, buffer_scatter},
    {"BufferHandle.set_block", kFlat, nullptr},
    {"BufferHandle.set_subnode", kFlat, nullptr},
    {"BufferHandle.set_subnode_world", kFlat, nullptr},
    {"BufferHandle.set_world", kFlat, nullptr},
    {"DensityHandle.at", kFlat, density_at},
    {"DensityHandle.bounds", kFlat, density_bounds},
    {"DensityHandle.len", kFlat, nullptr},
    {"ExportView.__index", kFlat, nullptr},
    {"ExportView.__len", kFlat, nullptr},
    {"ExportView.__newindex", kFlat, nullptr},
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
    {"game.bind_sound", kFlat, nullptr},
    {"game.block_of", kFlat, nullptr},
    {"game.break_container", kFlat, nullptr},
    {"game.chat_to", kFlat, nullptr},
    {"game.close_container", kFlat, nullptr},
    {"game.close_dialog", kFlat, nullptr},
    {"game.container", kFlat, nullptr},
    {"game.container_give", kFlat, nullptr},
    {"game.container_holder", kFlat, nullptr},
    {"game.container_take", kFlat, nullptr},
    {"game.containers", kFlat, nullptr},
    {"game.content_hash", kFlat, nullptr},
    {"game.create_domain", kFlat, nullptr},
    {"game.cue", kFlat, nullptr},
    {"game.density", kFlat, listed},
    {"game.despawn_entity", kFlat, nullptr},
    {"game.destroy_domain", kFlat, nullptr},
    {"game.dismount", kFlat, nullptr},
    {"game.emit_particles", kFlat, nullptr},
    {"game.entities_in_radius", kFlat, nullptr},
    {"game.entity", kFlat, nullptr},
    {"game.export", kFlat, nullptr},
    {"game.exports", kFlat, nullptr},
    {"game.find_path", kFlat, nullptr},
    {"game.flash", kFlat, nullptr},
    {"game.flat_heightmap", kFlat, nullptr},
    {"game.fluid_id", kFlat, nullptr},
    {"game.get_block", kFlat, nullptr},
    {"game.get_block_id", kFlat, nullptr},
    {"game.get_fluid", kFlat, nullptr},
    {"game.get_light", kFlat, nullptr},
    {"game.get_tool", kFlat, nullptr},
    {"game.give", kFlat, nullptr},
    {"game.hardness", kFlat, nullptr},
    {"game.heading", kFlat, nullptr},
    {"game.held", kFlat, nullptr},
    {"game.inventory", kFlat, nullptr},
    {"game.is_operator", kFlat, nullptr},
    {"game.lightning", kFlat, nullptr},
    {"game.line_of_sight", kFlat, nullptr},
    {"game.look_direction", kFlat, nullptr},
    {"game.looking_at", kFlat, nullptr},
    {"game.make_container", kFlat, nullptr},
    {"game.map", kFlat, nullptr},
    {"game.mount", kFlat, nullptr},
    {"game.mounted", kFlat, nullptr},
    {"game.move_player", kFlat, nullptr},
    {"game.noise_heightmap", kFlat, noise_heightmap},
    {"game.open_container", kFlat, nullptr},
    {"game.plans.capture", kFlat, nullptr},
    {"game.plans.forget", kFlat, nullptr},
    {"game.plans.info", kFlat, nullptr},
    {"game.plans.list", kFlat, nullptr},
    {"game.plans.stamp", kFlat, nullptr},
    {"game.play_loop", kFlat, nullptr},
    {"game.play_sound", kFlat, nullptr},
    {"game.player_entity", kFlat, nullptr},
    {"game.push_player", kFlat, nullptr},
    {"game.register_action", kFlat, nullptr},
    {"game.register_block", kFlat, nullptr},
    {"game.register_chunk_fog", kFlat, nullptr},
    {"game.register_chunk_tint", kFlat, nullptr},
    {"game.register_clouds", kFlat, nullptr},
    {"game.register_domain", kFlat, nullptr},
    {"game.register_fluid", kFlat, nullptr},
    {"game.register_font", kFlat, nullptr},
    {"game.register_hud_script", kFlat, nullptr},
    {"game.register_item", kFlat, nullptr},
    {"game.register_model", kFlat, nullptr},
    {"game.register_on_action", kFlat, nullptr},
    {"game.register_on_chat", kFlat, nullptr},
    {"game.register_on_dialog_event", kFlat, nullptr},
    {"game.register_on_dig_complete", kFlat, nullptr},
    {"game.register_on_dig_start", kFlat, nullptr},
    {"game.register_on_dismount", kFlat, nullptr},
    {"game.register_on_domain_enter", kFlat, nullptr},
    {"game.register_on_domain_exit", kFlat, nullptr},
    {"game.register_on_entity_step", kFlat, nullptr},
    {"game.register_on_fluid_flow", kFlat, nullptr},
    {"game.register_on_generate", kFlat, nullptr},
    {"game.register_on_place", kFlat, nullptr},
    {"game.register_on_player_join", kFlat, nullptr},
    {"game.register_on_player_leave", kFlat, nullptr},
    {"game.register_on_player_move", kFlat, nullptr},
    {"game.register_on_punch", kFlat, nullptr},
    {"game.register_on_tick", kFlat, nullptr},
    {"game.register_on_use", kFlat, nullptr},
    {"game.register_on_use_entity", kFlat, nullptr},
    {"game.register_on_world_init", kFlat, nullptr},
    {"game.register_picture", kFlat, nullptr},
    {"game.register_random_tick", kFlat, nullptr},
    {"game.register_setting", kFlat, nullptr},
    {"game.register_sky", kFlat, nullptr},
    {"game.register_sound", kFlat, nullptr},
    {"game.register_tool", kFlat, nullptr},
    {"game.register_view", kFlat, nullptr},
    {"game.rng_stream", kFlat, nullptr},
    {"game.schematic", kFlat, listed},
    {"game.schematic_shapes", kFlat, listed},
    {"game.select_slot", kFlat, nullptr},
    {"game.set_block", kFlat, nullptr},
    {"game.set_clouds", kFlat, nullptr},
    {"game.set_domain_sky", kFlat, nullptr},
    {"game.set_entity", kFlat, nullptr},
    {"game.set_fluid", kFlat, nullptr},
    {"game.set_hover", kFlat, nullptr},
    {"game.set_hud", kFlat, nullptr},
    {"game.set_main_slots", kFlat, nullptr},
    {"game.set_player_abilities", kFlat, nullptr},
    {"game.set_precipitation", kFlat, nullptr},
    {"game.set_rainbow", kFlat, nullptr},
    {"game.set_sky_modifier", kFlat, nullptr},
    {"game.set_slot_grain", kFlat, nullptr},
    {"game.set_time_of_day", kFlat, nullptr},
    {"game.set_tool", kFlat, nullptr},
    {"game.setting", kFlat, nullptr},
    {"game.show_dialog", kFlat, nullptr},
    {"game.show_over", kFlat, nullptr},
    {"game.slot", kFlat, nullptr},
    {"game.spawn_entity", kFlat, nullptr},
    {"game.stamp_schematic", kFlat, stamp_schematic},
    {"game.star_in_view", kFlat, nullptr},
    {"game.stars", kFlat, nullptr},
    {"game.steer_entity", kFlat, nullptr},
    {"game.stop_loop", kFlat, nullptr},
    {"game.storage.get", kFlat, nullptr},
    {"game.storage.keys", kFlat, nullptr},
    {"game.storage.set", kFlat, nullptr},
    {"game.surface_at", kFlat, nullptr},
    {"game.tagged", kFlat, nullptr},
    {"game.tags", kFlat, nullptr},
    {"game.take", kFlat, nullptr},
    {"game.time_of_day", kFlat, nullptr},
    {"game.transfer_entity", kFlat, nullptr},
    {"game.update_dialog", kFlat, nullptr},
    {"game.world_option", kFlat, nullptr},
    {"game.world_position", kFlat, nullptr},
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

// What C's exact conversion of a float to decimal text costs (tostring, `%g`, `%.99f`): a
// few hundred nanoseconds at the least, and it works through the number's binary digits,
// 64 at a time, once per decimal digit it writes. Hexadecimal (`%a`) is exact at once.
std::uint64_t float_text(double value, char conversion, std::uint64_t precision) {
  if (!std::isfinite(value) || conversion == 'a' || conversion == 'A') return kFloatTextWork;
  int exponent = 0;
  std::frexp(value, &exponent);
  const auto magnitude = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
  std::uint64_t digits = precision + 1;
  // Fixed notation writes every digit of the whole part too (about 0.30103 per binary one).
  if ((conversion == 'f' || conversion == 'F') && exponent > 0) digits += magnitude * 30103 / 100000;
  return kFloatTextWork + (magnitude / 64 + 1) * digits / 2;
}

// What making the number at `index` into a new string costs (as table.concat does): the
// string made, and a float's conversion as tostring writes it ("%.14g").
std::uint64_t number_text(lua_State* L, int index) {
  if (lua_isinteger(L, index)) return kNewTextWork;
  return kNewTextWork + float_text(lua_tonumber(L, index), 'g', 14);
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
      work = saturating_sum(work, float_text(lua_tonumber(L, argument), conversion, precision));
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

// tostring(v): a number made into a new string (any other value's text is a name and an
// address, or its `__tostring`, which runs counted).
std::uint64_t to_string(lua_State* L) {
  return lua_type(L, 1) == LUA_TNUMBER ? number_text(L, 1) : 0;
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
// table.concat(t, sep, i, j): each element, and each number made into text (read raw; an
// element only `__index` gives counts as the dearest number).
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
    if (type == LUA_TNUMBER) {
      work = saturating_sum(work, number_text(L, -1));
    } else if (type != LUA_TSTRING) {
      lua_pop(L, 1);
      if (!given) break;  // concat refuses it here
      work = saturating_sum(work, kNewTextWork + float_text(DBL_MAX, 'g', 14));
      continue;
    }
    lua_pop(L, 1);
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

std::uint64_t work_made(const Cost& cost, lua_State* L) {
  if (cost.rule != Rule::kText && cost.rule != Rule::kSlice) return 0;
  return saturating_sum(static_cast<std::uint64_t>(lua_gettop(L)),
                        string_bytes(L) / kTextBytesPerInstruction);
}

}  // namespace orrvik_core::script::engine_costs
