// The `hud` table: one function registers the draw function, five build a command each from
// one argument table (fields read in a fixed order, with defaults and clamps), one hides an
// engine element, one tells the screen height, one logs. Every number is clamped before it
// is cast, and NaN reads as the field's default.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "core/base/error.h"
#include "core/script/budget.h"
#include "core/script/hud_vm/hud_table.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/script/lua_handle.h"
#include "core/script/mod_log.h"

namespace orrvik_core::script::hud_vm {
namespace {

namespace frame = hud::frame;
using lua::fail;

// `value` truncated toward zero and clamped to lo..hi (`value` is not NaN).
template <class T>
T clamped(double value, double lo, double hi) {
  // Truncating before the comparisons keeps fractions just past a bound from counting as out of
  // range. For 0..255, 255.9 becomes 255 and -0.7 becomes zero, while 300 and infinity stop at
  // 255. The bounds come before the last cast because converting a double that does not fit T is
  // undefined.
  value = std::trunc(value);
  if (value < lo) return static_cast<T>(lo);
  if (value > hi) return static_cast<T>(hi);
  return static_cast<T>(value);
}

// Clamps to the whole range of T. T has to be an integer type, since `min()` of a floating type is
// its smallest positive value, not its lowest.
template <class T>
T clamped(double value) {
  return clamped<T>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// Puts the field's name in front of a conversion error, so a script author sees which entry of the
// argument table was wrong.
std::string field_error(std::string_view field, std::string_view text) {
  return fmt::format("field `{}`: {}", field, text);
}

// The number at `index`, or none when it is absent or NaN.
lua::Result<std::optional<double>> number_at(lua_State* L, int index, std::string_view field) {
  // Nil is settled before the conversion, so an absent field gives the caller's default and not a
  // type error.
  if (lua_isnil(L, index)) return std::nullopt;
  auto number = lua::to_number(L, index);
  if (!number) return fail(field_error(field, number.error().text));
  // NaN takes the same way out as an absent field. `clamped` relies on this: NaN compares false
  // with both bounds and would reach its cast.
  if (std::isnan(*number)) return std::nullopt;
  return *number;
}

// The text at `index` ("" when absent), its bytes charged to the budget as the library's
// text functions are: a huge string ends the run instead of being copied over and over.
lua::Result<std::string> text_at(lua_State* L, int index, std::string_view field) {
  if (lua_isnil(L, index)) return std::string();
  // Only a string is charged, because `lua_rawlen` means the byte count for that type alone. Any
  // other value goes straight to `to_text`, which converts or refuses it.
  if (lua_type(L, index) == LUA_TSTRING) {  // charged before it is copied
    // Integer division, so a text shorter than kTextBytesPerInstruction costs nothing extra.
    const std::uint64_t work = lua_rawlen(L, index) / budget::kTextBytesPerInstruction;
    if (auto charged = lua::charge(L, work); !charged)
      return std::unexpected(std::move(charged).error());
  }
  auto text = lua::to_text(L, index);
  if (!text) return fail(field_error(field, text.error().text));
  return text;
}

// Makes argument 1 the only value on the stack and pushes its fields `names`, in order, as
// Lua code reads them. Answers the stack index of the first.
lua::Result<int> take_fields(lua_State* L, std::string_view function,
                             std::span<const char* const> names) {
  // Extra arguments are dropped too, which is what puts the fetched fields right above the table.
  lua_settop(L, 1);  // a missing argument reads as nil
  if (lua_type(L, 1) != LUA_TTABLE)
    return fail(lua::argument_error(function, 1,
                                    fmt::format("expected a table, got {}", lua::type_name(L, 1))));
  const int count = static_cast<int>(names.size());
  // Room for all the fields plus a few working slots. Lua does not grow its stack on a plain push,
  // so this has to come before the first one.
  if (!lua_checkstack(L, count + 4))
    return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // The copy is the protected body's single argument, and the body sees it as its own index 1. The
  // original stays at the bottom of the caller's stack.
  lua_pushvalue(L, 1);
  auto body = [names](lua_State* S) -> int {
    // `lua_getfield` honours `__index`, so it can run script code and raise. That is why the whole
    // fetch sits inside `lua::protect`.
    for (const char* name : names) lua_getfield(S, 1, name);
    return static_cast<int>(names.size());
  };
  if (auto fetched = lua::protect(L, 1, count, body); !fetched)
    return std::unexpected(std::move(fetched).error());
  // The table is at 1 and the fields follow it. With six fields the top is 7, so the first is at 7
  // - 6 + 1 = 2.
  return lua_gettop(L) - count + 1;
}

// True for bytes 0x80 to 0xBF, those whose top two bits are 10: the second and later bytes of a
// UTF-8 character.
bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The digit's value, or -1 for any other character. Callers must test for -1 before shifting the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The names joined with ", ".
std::string joined(std::span<const std::string_view> names) {
  std::string list;
  for (std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// Turns a fraction into thousandths: 0.5 gives 500, 1.7 stops at 1000, and a negative or absent
// fill gives 0. Scaling comes before truncation, otherwise every fraction below 1 would be lost.
lua::Result<std::uint16_t> fill_at(lua_State* L, int index) {
  auto number = ORRVIK_TRY(number_at(L, index, "fill"));
  if (!number) return 0;
  return clamped<std::uint16_t>(*number * 1000, 0, 1000);
}

// An absent field gives an empty vector, which stays distinct from 27 zeros. A table that is
// present must have the full length.
lua::Result<std::vector<std::uint16_t>> cells_at(lua_State* L, int index) {
  std::vector<std::uint16_t> cells;
  if (lua_isnil(L, index)) return cells;
  if (!lua_istable(L, index))
    return fail(
        field_error("cells", fmt::format("expected a table, got {}", lua::type_name(L, index))));
  // The raw length ignores `__len`. In a table with nil gaps Lua may report any border, so a list
  // with holes can be refused even though its last entry is at 27.
  const std::size_t length = lua_rawlen(L, index);
  if (length != kCellsPerBlock)
    return fail(
        fmt::format("hud.icon: `cells` has {} entries; it is one per cell of a block, 27", length));
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  cells.reserve(kCellsPerBlock);
  for (std::size_t i = 1; i <= kCellsPerBlock; ++i) {
    // A raw read runs no metamethod and cannot raise, so it needs no protected call.
    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
    auto number = number_at(L, -1, "cells");
    // Popped before the error check, so the early return leaves the stack as it was. `number` no
    // longer needs the Lua value.
    lua_pop(L, 1);
    if (!number) return std::unexpected(std::move(number).error());
    // The first star opens the result and the second the optional. A NaN entry becomes 0, and
    // 70000 becomes 65535.
    cells.push_back(*number ? clamped<std::uint16_t>(**number) : 0);
  }
  return cells;
}

// ---- The drawing functions ----

lua::Result<int> draw_text(lua_State* L, frame::Frame& target) {
  // The position in this list is the offset from `at` used below, so adding or moving a name means
  // renumbering the reads. Reads go in that order and the first bad field ends the call, with no
  // command emitted.
  static constexpr const char* kFields[] = {"anchor", "x", "y", "text", "size", "colour"};
  const int at = ORRVIK_TRY(take_fields(L, "hud.text", kFields));
  frame::Text command;
  command.anchor = ORRVIK_TRY(anchor(L, at));
  command.x = ORRVIK_TRY(offset(L, at + 1, "x"));
  command.y = ORRVIK_TRY(offset(L, at + 2, "y"));
  command.text = ORRVIK_TRY(text_at(L, at + 3, "text"));
  command.size = ORRVIK_TRY(extent(L, at + 4, "size", 24));
  command.colour = ORRVIK_TRY(colour(L, at + 5, "colour", frame::kOpaqueWhite));
  return emit(target, std::move(command));
}

// An absent `w` or `h` reads as 0 and is no error; the command is still handed to the frame.
lua::Result<int> draw_rect(lua_State* L, frame::Frame& target) {
  static constexpr const char* kFields[] = {"anchor", "x", "y", "w", "h", "colour"};
  const int at = ORRVIK_TRY(take_fields(L, "hud.rect", kFields));
  frame::Rect command;
  command.anchor = ORRVIK_TRY(anchor(L, at));
  command.x = ORRVIK_TRY(offset(L, at + 1, "x"));
  command.y = ORRVIK_TRY(offset(L, at + 2, "y"));
  command.w = ORRVIK_TRY(extent(L, at + 3, "w", 0));
  command.h = ORRVIK_TRY(extent(L, at + 4, "h", 0));
  command.colour = ORRVIK_TRY(colour(L, at + 5, "colour", frame::kTranslucentBlack));
  return emit(target, command);
}

lua::Result<int> draw_image(lua_State* L, frame::Frame& target) {
  static constexpr const char* kFields[] = {"hash", "anchor", "x", "y", "w", "h"};
  const int at = ORRVIK_TRY(take_fields(L, "hud.image", kFields));
  // The text is taken first but parsed last, so a bad anchor or number is reported ahead of a
  // malformed hash. The hash has no usable default: an absent one fails the length check in
  // `parse_hash`.
  const std::string hash = ORRVIK_TRY(text_at(L, at, "hash"));
  frame::Image command;
  command.anchor = ORRVIK_TRY(anchor(L, at + 1));
  command.x = ORRVIK_TRY(offset(L, at + 2, "x"));
  command.y = ORRVIK_TRY(offset(L, at + 3, "y"));
  command.w = ORRVIK_TRY(extent(L, at + 4, "w", 0));
  command.h = ORRVIK_TRY(extent(L, at + 5, "h", 0));
  command.hash = ORRVIK_TRY(parse_hash(hash));
  return emit(target, command);
}

lua::Result<int> draw_bar(lua_State* L, frame::Frame& target) {
  static constexpr const char* kFields[] = {"fill", "anchor", "x",      "y",
                                            "w",    "h",      "colour", "background"};
  const int at = ORRVIK_TRY(take_fields(L, "hud.bar", kFields));
  frame::Bar command;
  command.fill = ORRVIK_TRY(fill_at(L, at));
  command.anchor = ORRVIK_TRY(anchor(L, at + 1));
  command.x = ORRVIK_TRY(offset(L, at + 2, "x"));
  command.y = ORRVIK_TRY(offset(L, at + 3, "y"));
  command.w = ORRVIK_TRY(extent(L, at + 4, "w", 0));
  command.h = ORRVIK_TRY(extent(L, at + 5, "h", 0));
  // The two colours have different fallbacks, so a bar given neither still has its fill and
  // background told apart.
  command.colour = ORRVIK_TRY(colour(L, at + 6, "colour", frame::kOpaqueWhite));
  command.background = ORRVIK_TRY(colour(L, at + 7, "background", frame::kTranslucentBlack));
  return emit(target, command);
}

lua::Result<int> draw_icon(lua_State* L, frame::Frame& target) {
  static constexpr const char* kFields[] = {"material", "shape", "cells", "anchor",
                                            "x",        "y",     "size"};
  const int at = ORRVIK_TRY(take_fields(L, "hud.icon", kFields));
  frame::Icon command;
  auto material = ORRVIK_TRY(number_at(L, at, "material"));
  command.material = material ? clamped<std::uint16_t>(*material) : 0;
  auto shape = ORRVIK_TRY(number_at(L, at + 1, "shape"));
  // A number above the mask is clamped, not masked: 2^27 gives all 27 bits set and does not lose
  // its high bit to become 0.
  command.shape = shape ? clamped<std::uint32_t>(*shape, 0, kAllCells) : 0;
  command.cells = ORRVIK_TRY(cells_at(L, at + 2));
  command.anchor = ORRVIK_TRY(anchor(L, at + 3));
  command.x = ORRVIK_TRY(offset(L, at + 4, "x"));
  command.y = ORRVIK_TRY(offset(L, at + 5, "y"));
  command.size = ORRVIK_TRY(extent(L, at + 6, "size", 48));
  return emit(target, std::move(command));
}

// ---- The other functions ----

// hud.on_draw(fn); upvalue 2: the script's environment.
lua::Result<int> on_draw(lua_State* L) {
  lua_settop(L, 1);
  if (lua_type(L, 1) != LUA_TFUNCTION)
    return fail(lua::argument_error(
        "hud.on_draw", 1, fmt::format("expected a function, got {}", lua::type_name(L, 1))));
  // `HudVm::draw` looks the function up under this key in the same environment each frame. A later
  // call therefore replaces the earlier function, and a script that never calls it is passed over
  // without a fault.
  if (auto stored = lua::set_field(L, lua_upvalueindex(2), kOnDrawKey); !stored)
    return std::unexpected(std::move(stored).error());
  return 0;
}

// Finds the name's position in kBuiltinNames and casts it to the enum, so that list must keep the
// enum's order. If the draw call fails later, the frame's rewind takes the hiding back.
lua::Result<int> hide_builtin(lua_State* L, frame::Frame& target) {
  lua_settop(L, 1);
  auto name = lua::to_text(L, 1);
  if (!name) return fail(lua::argument_error("hud.hide_builtin", 1, name.error().text));
  for (std::size_t i = 0; i < frame::kBuiltinNames.size(); ++i) {
    if (*name == frame::kBuiltinNames[i]) {
      target.hidden.insert(static_cast<frame::Builtin>(i));
      return 0;
    }
  }
  return fail(fmt::format(
      "`{}` is not an engine HUD element: the engine draws {}. Chat and the settings screen "
      "are not on this list and cannot be hidden — moderation and rebinding have to work "
      "whatever a server pushes.",
      *name, joined(frame::kBuiltinNames)));
}

lua::Result<int> screen(lua_State* L) {
  lua_pushinteger(L, frame::kScreenHeight);
  return 1;
}

// Pushes `fn` as the function `hud.<name>`, charged as the cost table says, with the
// `upvalues` values on top kept for it, then stores it in the table at `table` under `name`.
template <class F>
lua::Result<void> add_function(lua_State* L, int table, std::string_view name, F fn,
                               int upvalues = 0) {
  // Pushes the function above the table, so `table` must be an absolute index; a negative one
  // would point elsewhere by the time `set_field` uses it. The prefixed name is the function's
  // label, while the field gets the bare one.
  if (auto made = lua::push_function(L, "hud." + std::string(name), std::move(fn), upvalues);
      !made)
    return made;
  return lua::set_field(L, table, name);
}

// The drawing functions and `hide_builtin`, each reaching `target`.
lua::Result<void> install_draw_commands(lua_State* L, int table, frame::Frame& target) {
  using Draw = lua::Result<int> (*)(lua_State*, frame::Frame&);
  struct Entry {
    std::string_view name;
    Draw draw;
  };
  static constexpr Entry kEntries[] = {{"text", draw_text},   {"rect", draw_rect},
                                       {"image", draw_image}, {"bar", draw_bar},
                                       {"icon", draw_icon},   {"hide_builtin", hide_builtin}};
  for (const Entry& entry : kEntries) {
    // The closure copies the function pointer and the frame's address, nothing of the loop's. The
    // address stays good when a HudVm is moved, because the frame lives in its heap-allocated
    // Impl.
    auto fn = [draw = entry.draw, frame = &target](lua_State* S) { return draw(S, *frame); };
    if (auto added = add_function(L, table, entry.name, fn); !added) return added;
  }
  return {};
}

}  // namespace

// Reads two digits a byte, high half first: "a1" gives 10 << 4 | 1 = 161. The length check up
// front is what lets the loop index pairs without further bounds tests.
lua::Result<std::array<std::uint8_t, 32>> parse_hash(std::string_view text) {
  if (text.size() != 64)
    return fail(fmt::format("`{}` is not a content hash: expected 64 hex characters, got {}", text,
                            text.size()));
  std::array<std::uint8_t, 32> hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const std::size_t start = 2 * i;
    // Tells whether an edge of this pair falls inside a multi-byte character, so the message below
    // never quotes half of one. A three-byte character starting at 0 has a continuation byte at 2
    // and is caught here; a two-byte one fills the pair and is quoted whole as not hex. The last
    // pair starts at 62 and has no following byte to test.
    const bool splits =
        is_continuation(static_cast<unsigned char>(text[start])) ||
        (start + 2 < text.size() && is_continuation(static_cast<unsigned char>(text[start + 2])));
    if (splits) return fail("a content hash must be plain ASCII hex");
    const int high = hex_value(text[start]);
    const int low = hex_value(text[start + 1]);
    if (high < 0 || low < 0) return fail(fmt::format("`{}` is not hex", text.substr(start, 2)));
    hash[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return hash;
}

lua::Result<frame::Anchor> anchor(lua_State* L, int index) {
  if (lua_isnil(L, index)) return frame::Anchor::TopLeft;
  const std::string name = ORRVIK_TRY(text_at(L, index, "anchor"));
  if (name == "center") return frame::Anchor::Centre;
  // The index is cast to the enum, so kAnchorNames must list the names in the enum's order.
  for (std::size_t i = 0; i < frame::kAnchorNames.size(); ++i)
    if (name == frame::kAnchorNames[i]) return static_cast<frame::Anchor>(i);
  return fail(
      fmt::format("`{}` is not an anchor: expected one of {}", name, joined(frame::kAnchorNames)));
}

// For example, -12.9 gives -12 and 40000 gives 32767.
lua::Result<std::int16_t> offset(lua_State* L, int index, std::string_view field) {
  auto number = ORRVIK_TRY(number_at(L, index, field));
  return number ? clamped<std::int16_t>(*number) : std::int16_t{0};
}

// The fallback covers only a missing or NaN value. An explicit negative size is clamped to 0 and
// does not bring the default back.
lua::Result<std::uint16_t> extent(lua_State* L, int index, std::string_view field,
                                  std::uint16_t fallback) {
  auto number = ORRVIK_TRY(number_at(L, index, field));
  return number ? clamped<std::uint16_t>(*number) : fallback;
}

lua::Result<frame::Colour> colour(lua_State* L, int index, std::string_view field,
                                  frame::Colour fallback) {
  if (lua_isnil(L, index)) return fallback;
  if (!lua_istable(L, index))
    return fail(
        field_error(field, fmt::format("expected a table, got {}", lua::type_name(L, index))));
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // Starts from the fallback and replaces one byte per channel, red in the lowest. {16, 32} sets
  // the low 16 bits to 0x2010 and keeps the fallback's blue and alpha.
  std::uint32_t rgba = fallback.rgba;
  for (int channel = 0; channel < 4; ++channel) {
    // Lua lists start at 1, hence the shift by one. Entries past the fourth are never read.
    lua_rawgeti(L, index, channel + 1);
    auto number = number_at(L, -1, field);
    lua_pop(L, 1);
    if (!number) return std::unexpected(std::move(number).error());
    if (!*number) continue;
    const int shift = 8 * channel;
    // The old byte is cleared before the new one is or-ed in. The cast to 32 unsigned bits
    // precedes the shift, since an alpha of 128 or more moved up by 24 would not fit a signed int.
    rgba = (rgba & ~(0xFFu << shift)) | static_cast<std::uint32_t>(clamped<std::uint8_t>(**number))
                                            << shift;
  }
  return frame::Colour{rgba};
}

// The last step of every drawing function. The 0 is the count of values returned to Lua, and a
// refusal by the frame becomes the calling function's error.
lua::Result<int> emit(frame::Frame& target, frame::Command command) {
  if (auto pushed = target.push(std::move(command)); !pushed) return fail(pushed.error().message());
  return 0;
}

lua::Result<void> push_hud_table(lua_State* L, int env, frame::Frame& target,
                                 const std::string& mod_id) {
  // Made absolute because the pushes below would shift a relative index.
  env = lua_absindex(L, env);
  const int top = lua_gettop(L);
  auto built = [&]() -> lua::Result<void> {
    // Nine slots for the nine functions stored below, so filling the table need not grow it.
    if (auto made = lua::new_table(L, 0, 9); !made) return made;
    const int table = lua_gettop(L);
    // The copy on top becomes the value `on_draw` keeps, which ties the function to this script's
    // environment and no other's.
    lua_pushvalue(L, env);
    if (auto added = add_function(L, table, "on_draw", on_draw, 1); !added) return added;
    if (auto added = install_draw_commands(L, table, target); !added) return added;
    if (auto added = add_function(L, table, "screen", screen); !added) return added;
    if (auto made = mod_log::push_log_function(L, log::Target{kLogTarget}, mod_id, "hud.log",
                                               kLogLinesPerSecond);
        !made)
      return made;
    return lua::set_field(L, table, "log");
  }();
  // One exit for every failure above: whatever was half built is dropped, so the caller finds its
  // stack at the height it had. On success the finished table is left on top.
  if (!built) lua_settop(L, top);
  return built;
}

}  // namespace orrvik_core::script::hud_vm
