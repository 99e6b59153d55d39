// `game.register_block`: checks a block's spec, gives it its qualified id and the next
// material id, and writes its rule entry and texture into the VM's registries.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/float_text.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/registration.h"
#include "core/script/lua_vm/records.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::registration {
namespace {

// The keys a spec may carry. Each key this file reads through `spec.push` or `optional_table` is
// listed here, so a new field needs an entry here as well as the code that reads it.
constexpr std::string_view kBlockFields[] = {
    "id",          "name",   "description", "hardness", "dominance",     "drops",  "tags",
    "textures",    "sounds", "light_emit",  "flicker",  "transparent",   "cutout", "passable",
    "washes_away", "sway",   "billboard",   "friction", "light_falloff", "tint",   "absorbs",
    "whole",       "shape",  "sweeps",      "model"};
// A key added or dropped above stops the build until this number is changed with it.
static_assert(std::size(kBlockFields) == 25);

// The rule entry's fields, as the readers of the block rules know them.
constexpr std::string_view kEntryKeys[] = {
    "friction",    "light_falloff", "step_sound", "hardness", "dominance", "light_emit",
    "flicker",     "transparent",   "cutout",     "passable", "sway",      "washes_away",
    "billboard",   "whole",         "sweeps",     "model",    "shape",     "absorbs",
    "drops",       "tags",          "tint"};

// What `absorbs` may hold. `rate` is required in effect, since leaving it out counts as 0 and
// fails the range test; `becomes` and `fluid` may be left out.
constexpr std::string_view kAbsorbsFields[] = {"rate", "becomes", "fluid"};
// read_texture refuses a table with any other key before it looks at the path.
constexpr std::string_view kTextureKeys[] = {"all"};

// Reads one layer of a shape into `mask`; answers the refusal's tail when it breaks a rule.
std::optional<std::string> shape_layer(std::string_view text, int layer, std::uint32_t& mask) {
  // White space is dropped before the cells are counted, so a layer may be spaced into rows: "###
  // #.# ###" and "####.####" give the same nine cells.
  std::vector<std::pair<char32_t, std::size_t>> cells;  // code point, byte offset
  for (std::size_t at = 0; at < text.size();) {
    // The walk moves on by the decoded length, so it relies on a length of at least one even for
    // bytes that do not decode.
    auto decoded = unicode::decode_at(text, at);
    // Bytes that do not decode are kept as a cell, never skipped as space, and then fail the `#`
    // or `.` test below.
    if (!(decoded.valid && unicode::is_white_space(decoded.code_point)))
      cells.emplace_back(decoded.valid ? decoded.code_point : U'\uFFFD', at);
    at += decoded.length;
  }
  // The count is judged before the characters, so a layer of eight cells with a stray `x` among
  // them is refused for its length.
  if (cells.size() != 9)
    return fmt::format("`shape` layer {} has {} cells, not nine", layer + 1, cells.size());
  // Bits are set as the cells pass, so a refusal halfway leaves part of the layer in `mask`;
  // shape_mask then returns the failure and drops the mask.
  for (std::size_t i = 0; i < 9; ++i) {
    auto [cell, at] = cells[i];
    if (cell == U'#') {
      // Within a layer the text runs along a row first (i % 3), then from row to row (i / 3). In
      // the mask a step along the row is worth 1, a layer 3 and a row 9. Cell 5 of the middle
      // layer is 2 + 3 + 9 = bit 14; the last cell of the top layer is 2 + 6 + 18 = bit 26, so the
      // mask fits 27 bits.
      mask |= 1u << (i % 3 + 3 * static_cast<unsigned>(layer) + 9 * (i / 3));
    } else if (cell != U'.') {
      // Decoded again from the kept offset so that the message quotes the character as it was
      // written; bytes that do not decode are shown as the replacement character.
      auto decoded = unicode::decode_at(text, at);
      std::string shown =
          decoded.valid ? std::string(text.substr(at, decoded.length)) : "\xEF\xBF\xBD";
      return fmt::format("`shape` cells are `#` or `.`, not `{}`", shown);
    }
  }
  return std::nullopt;
}

// The shape rule: three layers of nine cells, bottom first; '#' a cell of the block.
lua::Result<std::uint32_t> shape_mask(lua_State* L, std::string_view prefix, int value) {
  // write_form passes -1, which would mean the layer just pushed once the loop starts, so the
  // index is made absolute first.
  value = lua_absindex(L, value);
  if (!lua_istable(L, value))
    return lua::fail(fmt::format(
        "{}: `shape` is a table of three strings, one layer of nine cells each, bottom first",
        prefix));
  std::uint32_t mask = 0;
  int layers = 0;
  // `layers` counts the layers accepted so far, so the next Lua index is one more. The first nil
  // ends the list: with a hole at index 2 the loop stops with one layer and the count below
  // refuses it.
  while (true) {
    lua_rawgeti(L, value, layers + 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    // A fourth entry is refused for being there, before its type or its cells are looked at.
    if (layers == 3)
      return lua::fail(fmt::format(
          "{}: `shape` has more than three layers; a block is three cells tall", prefix));
    auto text = lua::to_text(L, -1);
    lua_pop(L, 1);
    if (!text) return conversion(prefix, fmt::format("shape[{}]", layers + 1), text.error());
    if (auto refused = shape_layer(*text, layers, mask))
      return lua::fail(fmt::format("{}: {}", prefix, *refused));
    ++layers;
  }
  if (layers != 3)
    return lua::fail(
        fmt::format("{}: `shape` has {} layers, not three (bottom first)", prefix, layers));
  // Three well-formed layers of nothing but `.` get this far, since each passes shape_layer
  // without setting a bit.
  if (mask == 0)
    return lua::fail(
        fmt::format("{}: `shape` occupies no cell; a block of nothing is air", prefix));
  // At least one bit is set and none above bit 26, so the answer lies in 1..=0x7FFFFFF.
  return mask;
}

// The flags of the spec that decide how a block is drawn, read once for the conflicts.
struct Drawing {
  // The flags without a note hold Lua truth: nil and false are off, and any other value, 0
  // included, is on.
  bool transparent = false;
  bool cutout = false;
  bool sway = false;
  bool billboard = false;  // given as anything but nil or false
  bool model = false;      // given as anything but nil
  bool shape = false;      // given as anything but nil
  // Holds only what the spec says. A model implies a whole block, but that is not folded in here,
  // so check_drawing tests `model` and `whole` separately.
  bool whole = false;
};

lua::Result<Drawing> read_drawing(lua_State* L, const SpecFields& spec) {
  Drawing d;
  // `presence` picks the test. True asks whether the field is anything but nil, so `model = false`
  // counts as given; false asks for Lua truth.
  auto truth = [&](std::string_view key, bool& out, bool presence) -> lua::Result<void> {
    ORRVIK_TRY(spec.push(L, key));
    out = presence ? !lua_isnil(L, -1) : lua::to_boolean(L, -1);
    lua_pop(L, 1);
    return {};
  };
  ORRVIK_TRY(truth("transparent", d.transparent, false));
  ORRVIK_TRY(truth("cutout", d.cutout, false));
  ORRVIK_TRY(truth("sway", d.sway, false));
  ORRVIK_TRY(truth("billboard", d.billboard, false));
  // These two go by presence because write_form later refuses a non-nil value of the wrong type.
  // `shape = false` without `whole` is therefore already refused as a shape by check_drawing.
  ORRVIK_TRY(truth("model", d.model, true));
  ORRVIK_TRY(truth("shape", d.shape, true));
  ORRVIK_TRY(truth("whole", d.whole, false));
  return d;
}

// Works on the flags alone and stops at the first conflict. It runs before claim_material, so a
// block refused here has used no material id.
lua::Result<void> check_drawing(const Drawing& d, std::string_view prefix) {
  if (d.transparent && d.cutout)
    return lua::fail(fmt::format(
        "{}: `transparent` is see-through everywhere and `cutout` is see-through in places; a "
        "block is one or the other",
        prefix));
  // The test above has ruled out both flags together, so at most one is set here and the message
  // names the right one.
  if (d.billboard && (d.transparent || d.cutout))
    return lua::fail(fmt::format(
        "{}: a `billboard` is drawn as a sprite and has no faces for `{}` to apply to; declare "
        "the billboard alone (it alpha-tests already)",
        prefix, d.transparent ? "transparent" : "cutout"));
  if (d.model) {
    // Only the first match is named: a model with both `cutout` and `sway` is refused for
    // `cutout`, and `sway` comes up once that is gone.
    const char* flag = d.transparent ? "transparent"
                       : d.cutout    ? "cutout"
                       : d.sway      ? "sway"
                                     : nullptr;
    if (flag != nullptr)
      return lua::fail(fmt::format(
          "{}: a block with a `model` is drawn as the model and has no faces for `{}` to apply to",
          prefix, flag));
    if (d.billboard)
      return lua::fail(
          fmt::format("{}: a block is drawn as a `model` or as a `billboard`, not both", prefix));
  }
  // A shape passes with `whole = true`, or with a model even when `whole` is left out, because
  // write_form makes such a block whole.
  if (d.shape && !d.model && !d.whole)
    return lua::fail(fmt::format(
        "{}: `shape` needs `whole = true` (or a `model`, which implies it): a shape a chisel "
        "could take apart is a cut, and a cut is carried, not registered",
        prefix));
  return {};
}

// Reads the optional texture path (step 7); none when `textures` is absent.
lua::Result<std::optional<std::string>> read_texture(lua_State* L, const SpecFields& spec,
                                                     std::string_view prefix,
                                                     const std::string& qualified) {
  // The field stays on the stack whether or not it was given, so both ways out have to drop it.
  bool has_textures = ORRVIK_TRY(optional_table(L, spec, "textures", prefix));
  int textures = lua_gettop(L);
  if (!has_textures) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // Comes before `all` is read, so a table with only a `top` key is refused for that key and not
  // for lacking `all`.
  if (auto key = unknown_key(L, textures, kTextureKeys))
    return lua::fail(fmt::format(
        "register_block(\"{}\"): unknown texture key `{}`. Only `all` is supported; per-face "
        "textures are not implemented yet.",
        qualified, *key));
  ORRVIK_TRY(field(L, textures, "all"));
  auto all = lua::to_text(L, -1);
  // Drops the value of `all` and the table together, before the result is tested, so the stack is
  // back to its old height on each path below.
  lua_settop(L, textures - 1);
  if (!all)
    return lua::fail(
        fmt::format("register_block(\"{}\"): `textures` must have an `all` key naming a file, "
                    "e.g. textures = {{ all = \"white.png\" }}",
                    qualified));
  // The path is checked before the material id is claimed, and stored only at the end of
  // register_block.
  auto path = validate_texture_path(qualified, *all);
  if (!path) return lua::fail(std::move(path).error());
  return std::move(*path);
}

// An optional number field as a 32-bit float; none when nil.
lua::Result<std::optional<float>> optional_f32(lua_State* L, const SpecFields& spec,
                                               std::string_view prefix, std::string_view key) {
  // A field left out gives none rather than 0, so the caller can tell `hardness = 0` from no
  // hardness and leave the latter out of the entry.
  ORRVIK_TRY(spec.push(L, key));
  std::optional<float> out;
  if (!lua_isnil(L, -1)) {
    auto number = lua::to_number(L, -1);
    if (!number) return conversion(prefix, key, number.error());
    // The bounds in register_block are tested on the narrowed value. A dominance of 1e-60 rounds
    // to 0 as a float and is refused as not positive, though the script gave a number above zero.
    out = static_cast<float>(*number);
  }
  lua_pop(L, 1);
  return out;
}


// Gives lua_pushnumber the result type that ORRVIK_TRY takes. Pushing a number allocates nothing,
// so this answers success each time.
lua::Result<void> push_number(lua_State* L, double value) {
  lua_pushnumber(L, value);
  return {};
}

// Steps 17: light_emit and flicker.
lua::Result<void> write_light(lua_State* L, const SpecFields& spec, const EntrySlots& entry,
                              std::string_view prefix) {
  // `flicker` is pushed first and lies below `light_emit`, so cutting the stack to just under it
  // at the end removes both.
  ORRVIK_TRY(optional_table(L, spec, "flicker", prefix));
  int flicker = lua_gettop(L);
  ORRVIK_TRY(optional_table(L, spec, "light_emit", prefix));
  int light = lua_gettop(L);
  // The rule runs one way: a light without a flicker is fine.
  if (!lua_isnil(L, flicker) && lua_isnil(L, light))
    return lua::fail(
        fmt::format("{}: `flicker` needs `light_emit`; there is no light to flicker", prefix));
  if (!lua_isnil(L, light)) {
    auto channels = ORRVIK_TRY(read_channels(L, light, prefix, "light_emit", 15, 0));
    const RecordField light_emit[] = {
        {"r", lua_Integer{channels[0]}}, {"g", lua_Integer{channels[1]}}, {"b", lua_Integer{channels[2]}}};
    ORRVIK_TRY(push_record(L, light_emit));
    entry.put(L, "light_emit");
  }
  if (!lua_isnil(L, flicker)) {
    // Defaults for the parts left out: `flicker = {}` gives depth 0.3 and rate 8, and `{ rate = 12
    // }` keeps the depth of 0.3.
    double values[2] = {0.3, 8.0};
    const char* names[2] = {"depth", "rate"};
    for (int k = 0; k < 2; ++k) {
      ORRVIK_TRY(field(L, flicker, names[k]));
      if (!lua_isnil(L, -1)) {
        auto value = lua::to_number(L, -1);
        if (!value) return conversion(prefix, fmt::format("flicker.{}", names[k]), value.error());
        values[k] = *value;
      }
      lua_pop(L, 1);
    }
    // Written as a negated range so that NaN, which fails each comparison, is refused too. Both
    // ends are allowed.
    if (!(std::isfinite(values[0]) && values[0] >= 0.0 && values[0] <= 1.0))
      return lua::fail(
          fmt::format("{}: flicker.depth must be 0..=1, got {}", prefix, float_text(values[0])));
    if (!(std::isfinite(values[1]) && values[1] >= 1.0 && values[1] <= 30.0))
      return lua::fail(fmt::format("{}: flicker.rate must be 1..=30 steps a second, got {}", prefix,
                                   float_text(values[1])));
    const RecordField flicker_rule[] = {{"depth", lua_Number{values[0]}},
                                        {"rate", lua_Number{values[1]}}};
    ORRVIK_TRY(push_record(L, flicker_rule));
    entry.put(L, "flicker");
  }
  lua_settop(L, flicker - 1);
  return {};
}

// Step 18: the plain flags and `billboard`.
lua::Result<void> write_flags(lua_State* L, const SpecFields& spec, const EntrySlots& entry) {
  // A flag that is given is stored as a plain true or false, so `sway = 1` becomes true. One left
  // out goes on as nil and stays distinct from false.
  for (std::string_view key : {"transparent", "cutout", "passable", "sway", "washes_away"}) {
    ORRVIK_TRY(spec.push(L, key));
    if (!lua_isnil(L, -1)) {
      bool truth = lua::to_boolean(L, -1);
      lua_pop(L, 1);
      lua_pushboolean(L, truth ? 1 : 0);
    }
    entry.put(L, key);
  }
  ORRVIK_TRY(spec.push(L, "billboard"));
  // Goes by the Lua type and not by to_text, so a number is refused as a number instead of being
  // read as a string.
  switch (lua_type(L, -1)) {
    case LUA_TNIL:
    case LUA_TBOOLEAN:
      entry.put(L, "billboard");
      return {};
    case LUA_TSTRING: {
      auto text = lua::to_text(L, -1);
      // The match is exact: "Cross" is refused. read_drawing has already counted any string as a
      // billboard when it looked for conflicts.
      if (text && *text == "cross") {
        entry.put(L, "billboard");
        return {};
      }
      return lua::fail(
          fmt::format("register_block: `billboard` is true, false or \"cross\", not \"{}\"",
                      text ? *text : std::string()));
    }
    default:
      return lua::fail(
          fmt::format("register_block: `billboard` is true, false or \"cross\", not a {}",
                      lua::type_name(L, -1)));
  }
}

// Step 19: `model`, `whole`, `sweeps` and `shape`.
lua::Result<void> write_form(lua_State* L, const SpecFields& spec, const EntrySlots& entry,
                             std::string_view prefix,
                             const std::string& mod_id) {
  // The order matters: a model makes the block whole, and whether it is whole decides if `sweeps`
  // is allowed.
  ORRVIK_TRY(spec.push(L, "model"));
  std::optional<std::string> model;
  if (lua_type(L, -1) == LUA_TSTRING) {
    auto text = lua::to_text(L, -1);
    if (!text) return std::unexpected(std::move(text).error());
    if (text->empty())
      return lua::fail(fmt::format("{}: `model` names a registered model; it is empty", prefix));
    model = named_block(mod_id, *text);
  } else if (!lua_isnil(L, -1)) {
    return lua::fail(fmt::format("{}: `model` is a model id (a string), not a {}", prefix,
                                 lua::type_name(L, -1)));
  }
  lua_pop(L, 1);
  ORRVIK_TRY(spec.push(L, "whole"));
  // A model wins over `whole = false`. The result is stored as true or false for each block,
  // unlike the flags above, which stay nil when left out.
  bool whole = lua::to_boolean(L, -1) || model.has_value();
  lua_pop(L, 1);
  lua_pushboolean(L, whole ? 1 : 0);
  entry.put(L, "whole");
  ORRVIK_TRY(spec.push(L, "sweeps"));
  // Tested by presence, so `sweeps = false` is refused as well on a block that is not whole.
  if (!lua_isnil(L, -1)) {
    if (!whole)
      return lua::fail(
          fmt::format("{}: `sweeps` is for a `whole` block (Sub-Node Contract §7.6)", prefix));
    bool sweeps = lua::to_boolean(L, -1);
    lua_pop(L, 1);
    lua_pushboolean(L, sweeps ? 1 : 0);
  }
  entry.put(L, "sweeps");
  if (model) {
    ORRVIK_TRY(lua::push_text(L, *model));
    entry.put(L, "model");
  }
  ORRVIK_TRY(spec.push(L, "shape"));
  if (!lua_isnil(L, -1)) {
    // The mask takes the place of the table, so the entry holds one integer; a nil shape skips
    // this and goes on as nil.
    std::uint32_t mask = ORRVIK_TRY(shape_mask(L, prefix, -1));
    lua_pop(L, 1);
    lua_pushinteger(L, mask);
  }
  entry.put(L, "shape");
  return {};
}

// Step 20: `absorbs`. Its keys are read as text, so a number key is an unknown field.
lua::Result<void> write_absorbs(lua_State* L, const SpecFields& spec, const EntrySlots& entry,
                                std::string_view prefix,
                                const std::string& mod_id) {
  bool has_absorbs = ORRVIK_TRY(optional_table(L, spec, "absorbs", prefix));
  int absorbs = lua_gettop(L);
  if (!has_absorbs) {
    lua_pop(L, 1);
    return {};
  }
  // Only the keys are checked in this walk; the values are read by name afterwards. An unknown key
  // ends it at once, so lua_next resumes only from one of the three known string keys.
  lua_pushnil(L);
  while (lua_next(L, absorbs) != 0) {
    auto key = lua::to_text(L, -2);
    if (!key) return conversion(prefix, "absorbs", key.error());
    if (std::find(std::begin(kAbsorbsFields), std::end(kAbsorbsFields), *key) ==
        std::end(kAbsorbsFields))
      return lua::fail(
          fmt::format("{}: unknown absorbs field `{}`", prefix, unicode::lossy_utf8(*key)));
    lua_pop(L, 1);
  }
  ORRVIK_TRY(field(L, absorbs, "rate"));
  // Starting from 0 lets a table without `rate` fail the range test below. The wide signed type
  // lets a rate of -3 convert, so it too gets the message about the range.
  std::int64_t rate = 0;
  if (!lua_isnil(L, -1)) {
    auto value = lua::to_integer<std::int64_t>(L, -1);
    if (!value) return conversion(prefix, "absorbs.rate", value.error());
    rate = *value;
  }
  lua_pop(L, 1);
  if (rate < 1 || rate > vm::kMaxAbsorbRate)
    return lua::fail(fmt::format(
        "{}: absorbs.rate must be 1..={}, got {}. It is how many of a block's 27 cells this "
        "drinks per fluid tick; zero is a block that does not absorb, which is what leaving "
        "`absorbs` out says.",
        prefix, vm::kMaxAbsorbRate, rate));
  // `rule` keeps views into these strings, so they must outlive push_record and stay where they
  // are. A fixed pair does that; a growing vector could move them.
  std::string named[2];
  std::array<RecordField, 3> rule{{{"rate", lua_Integer{rate}}}};
  // Slot 0 holds `rate`, so the count starts at 1 and each name goes to named[fields - 1]. With
  // only `fluid` given, its name lands in named[0] and rule[1], and the record has two fields.
  std::size_t fields = 1;
  for (std::string_view key : {"becomes", "fluid"}) {
    ORRVIK_TRY(field(L, absorbs, key));
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    auto text = lua::to_text(L, -1);
    if (!text) return conversion(prefix, fmt::format("absorbs.{}", key), text.error());
    lua_pop(L, 1);
    named[fields - 1] = named_block(mod_id, *text);
    rule[fields] = {key, std::string_view(named[fields - 1])};
    ++fields;
  }
  ORRVIK_TRY(push_record(L, std::span(rule.data(), fields)));
  entry.put(L, "absorbs");
  lua_settop(L, absorbs - 1);
  return {};
}

// Step 21: `drops`, keys named like blocks, values whole units.
lua::Result<void> write_drops(lua_State* L, const EntrySlots& entry, int drops, std::string_view prefix,
                              const std::string& mod_id) {
  // Checked first, then made in one protected call; a later key that names the same block
  // replaces an earlier one, as writing each in turn would.
  std::vector<std::string> names;
  // Runs in step with `names`. The fields are built only after the walk, when neither vector grows
  // any more and the strings keep their addresses.
  std::vector<lua_Integer> counts;
  lua_pushnil(L);
  while (lua_next(L, drops) != 0) {
    auto key = lua::to_text(L, -2);
    if (!key) return conversion(prefix, "drops", key.error());
    // A count of 0 is accepted; a negative one does not fit the type and is refused with its key
    // in the message.
    auto units = lua::to_integer<std::uint32_t>(L, -1);
    if (!units) return conversion(prefix, fmt::format("drops[\"{}\"]", *key), units.error());
    lua_pop(L, 1);
    names.push_back(named_block(mod_id, *key));
    counts.push_back(*units);
  }
  std::vector<RecordField> fields(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) fields[i] = {names[i], counts[i]};
  ORRVIK_TRY(push_record(L, fields));
  // An empty `drops` table still writes an empty record, whereas a spec without `drops` does not
  // reach this function.
  entry.put(L, "drops");
  return {};
}

// Step 22: `tags`, the sequence read as text.
lua::Result<void> write_tags(lua_State* L, const SpecFields& spec, const EntrySlots& entry,
                             std::string_view prefix) {
  bool has_tags = ORRVIK_TRY(optional_table(L, spec, "tags", prefix));
  int tags = lua_gettop(L);
  if (!has_tags) {
    lua_pop(L, 1);
    return {};
  }
  // The strings in one copy; a number (read as text) or a wrong value ends the copy early.
  const lua_Integer copied = ORRVIK_TRY(lua::copy_strings(L, tags));
  int out = lua_gettop(L);
  // Takes over where the copy stopped. For { "stone", 7, "hard" } one string is copied, then 7 is
  // added as "7" and "hard" after it, and the nil at index 4 ends the list.
  for (lua_Integer i = copied + 1;; ++i) {
    lua_rawgeti(L, tags, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    auto tag = lua::to_text(L, -1);
    if (!tag) return conversion(prefix, fmt::format("tags[{}]", i), tag.error());
    lua_pop(L, 1);
    ORRVIK_TRY(lua::push_text(L, *tag));
    ORRVIK_TRY(lua::append(L, out));
  }
  entry.put(L, "tags");
  lua_settop(L, tags - 1);
  return {};
}

// Field names, drawing conflicts and the texture path are checked before the material id is
// claimed; numeric bounds and nested tables come after. The rule entry is gathered on the Lua
// stack and filed only in the last steps, so a refusal along the way leaves no half-filled entry
// in the registry.
lua::Result<int> register_block(lua_State* L, const std::string& mod_id) {
  // 1-3. The window, the id, the field names.
  SpecFields spec(kBlockFields);
  std::string id = ORRVIK_TRY(open_spec(L, "register_block", mod_id, spec));
  std::string prefix = fmt::format("register_block(\"{}\")", id);
  ORRVIK_TRY(refuse_unknown(L, "register_block", id, spec));
  // 4-5. The drawing conflicts, a shape without a whole block.
  Drawing drawing = ORRVIK_TRY(read_drawing(L, spec));
  ORRVIK_TRY(check_drawing(drawing, prefix));
  // 6-8. The qualified id, the texture, the duplicate test.
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::optional<std::string> texture = ORRVIK_TRY(read_texture(L, spec, prefix, qualified));
  // 9-10. The material id; from here on a refusal leaves the id registered.
  MaterialId material =
      ORRVIK_TRY(claim_material(L, vm::kBlocksKey, qualified, "block ", prefix));
  // 11-12. Numeric bounds.
  auto hardness = ORRVIK_TRY(optional_f32(L, spec, prefix, "hardness"));
  // Zero is allowed here, while a dominance of zero is refused below. The negated form also
  // catches NaN.
  if (hardness && !(std::isfinite(*hardness) && *hardness >= 0.0f))
    return lua::fail(fmt::format("{}: hardness must be a non-negative number of seconds, got {}",
                                 prefix, float_text(*hardness)));
  auto dominance = ORRVIK_TRY(optional_f32(L, spec, prefix, "dominance"));
  if (dominance && !(std::isfinite(*dominance) && *dominance > 0.0f))
    return lua::fail(fmt::format("{}: dominance must be a positive number, got {}", prefix,
                                 float_text(*dominance)));
  auto friction = ORRVIK_TRY(optional_f32(L, spec, prefix, "friction"));
  if (friction && !(std::isfinite(*friction) && *friction >= 0.0f && *friction <= 1.0f))
    return lua::fail(
        fmt::format("{}: friction is a share of the ordinary grip from 0 (ice with nothing to push "
                    "against) to 1 (the default), got {}",
                    prefix, float_text(*friction)));
  ORRVIK_TRY(spec.push(L, "light_falloff"));
  std::optional<std::uint8_t> falloff;
  if (!lua_isnil(L, -1)) {
    // The 8-bit type does part of the checking: -1 and 300 fail the conversion, and 16 to 255
    // convert and are refused by the next test.
    auto value = lua::to_integer<std::uint8_t>(L, -1);
    if (!value) return conversion(prefix, "light_falloff", value.error());
    if (*value > 15)
      return lua::fail(fmt::format("{}: light_falloff is levels lost per block, 0..=15, got {}",
                                   prefix, *value));
    falloff = *value;
  }
  lua_pop(L, 1);
  // 13. `drops` must be a table when given.
  ORRVIK_TRY(optional_table(L, spec, "drops", prefix));
  // The table, or nil, stays at this position until write_drops reads it, so the code between must
  // not cut the stack below it.
  int drops = lua_gettop(L);
  // 14-16. The rule entry: friction, light_falloff, the step sound, hardness, dominance.
  EntrySlots entry(kEntryKeys);
  ORRVIK_TRY(entry.reserve(L));
  // The height with the entry's slots in place. `sounds` may leave its table and field behind, and
  // cutting back to here clears them without touching the slots.
  const int entry_top = lua_gettop(L);
  // A friction left out is not written as 1; the entry has no such field, and its readers have to
  // supply the default.
  if (friction) {
    ORRVIK_TRY(push_number(L, *friction));
    entry.put(L, "friction");
  }
  if (falloff) {
    lua_pushinteger(L, *falloff);
    entry.put(L, "light_falloff");
  }
  if (ORRVIK_TRY(optional_table(L, spec, "sounds", prefix))) {
    ORRVIK_TRY(field(L, -1, "step"));
    if (!lua_isnil(L, -1)) {
      auto step = lua::to_text(L, -1);
      if (!step) return conversion(prefix, "sounds.step", step.error());
      ORRVIK_TRY(lua::push_text(L, named_block(mod_id, *step)));
      entry.put(L, "step_sound");
    }
  }
  lua_settop(L, entry_top);
  if (hardness) {
    lua_pushnumber(L, *hardness);
    entry.put(L, "hardness");
  }
  if (dominance) {
    lua_pushnumber(L, *dominance);
    entry.put(L, "dominance");
  }
  // 17-23.
  ORRVIK_TRY(write_light(L, spec, entry, prefix));
  ORRVIK_TRY(write_flags(L, spec, entry));
  ORRVIK_TRY(write_form(L, spec, entry, prefix, mod_id));
  ORRVIK_TRY(write_absorbs(L, spec, entry, prefix, mod_id));
  if (!lua_isnil(L, drops)) ORRVIK_TRY(write_drops(L, entry, drops, prefix, mod_id));
  ORRVIK_TRY(write_tags(L, spec, entry, prefix));
  ORRVIK_TRY(spec.push(L, "tint"));
  entry.put(L, "tint");
  // 24-26. Store the entry and the texture; answer the material id.
  ORRVIK_TRY(registry_table(L, vm::kBlockRulesKey));
  // The entry is filed under the qualified id, the same name under which the material id was
  // claimed.
  ORRVIK_TRY(entry.file_into(L, -1, qualified));
  if (texture) ORRVIK_TRY(store_texture(L, qualified, mod_id, *texture));
  lua_pushinteger(L, material);
  return 1;
}

}  // namespace

// Ties the mod's id to the function, so register_block gets it with each call and the script
// passes only its spec.
lua::Result<void> install_block(lua_State* L, int game, std::string_view mod_id) {
  return install(L, game, mod_id, "register_block", &register_block);
}

}  // namespace orrvik_core::script::registration
