// `game.register_tool` and `game.register_item`: digging tools with their speed tables,
// and items, materials that are carried but never placed.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base/float_text.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// Takes the tool and item specs a mod passes from Lua, checks them and files them in registry
// tables, then reads those tables back as sorted C++ lists. Both registration functions follow one
// path: open the spec, refuse unknown fields, qualify the id, check the values, then write under
// the qualified id. A tool is one entry filed at the end, while an item first claims a material id
// and then spreads its mark, texture and name over separate tables. The read-back relies on the
// key names and value kinds written here, so a change to an entry's layout must be made on both
// sides.
constexpr std::string_view kToolFields[] = {"id",     "name",   "brush", "speed_multiplier",
                                            "speeds", "default"};
constexpr std::string_view kItemFields[] = {"id", "name", "description", "texture"};
// A tool's registry entry, as `registered_tools` reads it.
constexpr std::string_view kToolEntryKeys[] = {"brush", "speed", "speeds", "default", "name"};

// The field as text, or none when it is absent or does not read as text.
lua::Result<std::optional<std::string>> text_or_none(lua_State* L, const SpecFields& spec,
                                                     std::string_view key) {
  // A failed field read is passed on as an error, but a value that does not convert is treated as
  // absent. A brush that does not read as text therefore ends up as the default.
  ORRVIK_TRY(spec.push(L, key));
  auto text = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The finite test also refuses NaN and infinity; infinity would pass the comparison alone.
bool positive_finite(float value) {
  return std::isfinite(value) && value > 0.0f;
}

// Step 9 of register_tool: the speeds, tested, with keys qualified; pushes the new table.
lua::Result<void> push_speeds(lua_State* L, const SpecFields& spec, std::string_view prefix,
                              const std::string& mod_id) {
  // Leaves the new table on top of the stack on success, whether or not the spec had speeds, and
  // the caller takes its index from there.
  bool given = ORRVIK_TRY(optional_table(L, spec, "speeds", prefix));
  int speeds = lua_gettop(L);
  ORRVIK_TRY(lua::new_table(L));
  int out = lua_gettop(L);
  // Anything left below the new table is harmless here, because the caller looks at the top slot.
  if (!given) return {};
  lua_pushnil(L);
  while (lua_next(L, speeds) != 0) {
    auto key = lua::to_text(L, -2);
    if (!key) return conversion(prefix, "speeds", key.error());
    auto number = lua::to_number(L, -1);
    if (!number) return conversion(prefix, fmt::format("speeds[\"{}\"]", *key), number.error());
    // Narrowed before the test, so the value checked is the value stored: 1e-60 is positive as a
    // double but becomes 0 as a float and is refused.
    float speed = static_cast<float>(*number);
    if (!positive_finite(speed))
      return lua::fail(fmt::format("{}: speeds[\"{}\"] must be a positive number, got {}", prefix,
                                   *key, float_text(speed)));
    // Drops the value but keeps the key on the stack, since lua_next needs it to find the
    // following pair.
    lua_pop(L, 1);
    // A group key such as "#stone" or a key that already names its mod, such as "base:stone",
    // stays as written. A bare "stone" from mod "digs" becomes "digs:stone".
    bool as_written = (!key->empty() && key->front() == '#') || key->find(':') != std::string::npos;
    lua_pushnumber(L, speed);
    ORRVIK_TRY(lua::set_field(L, out, as_written ? *key : fmt::format("{}:{}", mod_id, *key)));
  }
  // Taking out the source table moves the new one down a slot, so `out` must not be used after
  // this.
  lua_remove(L, speeds);
  return {};
}

// The entry is filed in the last step, so an error in any field read before it leaves no
// half-filled tool in the table.
lua::Result<int> register_tool(lua_State* L, const std::string& mod_id) {
  SpecFields spec(kToolFields);
  std::string id = ORRVIK_TRY(open_spec(L, "register_tool", mod_id, spec));
  ORRVIK_TRY(refuse_unknown(L, "register_tool", id, spec));
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::string prefix = fmt::format("register_tool(\"{}\")", qualified);

  std::string brush = ORRVIK_TRY(text_or_none(L, spec, "brush")).value_or("block");
  if (brush != "block" && brush != "subnode")
    return lua::fail(fmt::format(
        "{}: unknown brush `{}`. The engine implements `block` and `subnode`.", prefix, brush));
  ORRVIK_TRY(spec.push(L, "default"));
  bool is_default = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  ORRVIK_TRY(spec.push(L, "speed_multiplier"));
  auto multiplier = lua::to_number(L, -1);
  lua_pop(L, 1);
  // A multiplier that is absent or does not read as a number means 1.0, whereas an unreadable
  // value inside `speeds` is an error. A number that does convert must still pass the range test,
  // so 0 and -2 are refused.
  float speed = multiplier ? static_cast<float>(*multiplier) : 1.0f;
  if (!positive_finite(speed))
    return lua::fail(fmt::format(
        "{}: speed_multiplier must be a positive number, got {}. A tool that digs at zero "
        "speed never finishes, which reads as a hung client rather than as a mistake in a mod.",
        prefix, float_text(speed)));

  // The returned index is used again by the final filing step, so the code between may push above
  // this table but must not remove it or anything below it.
  int tools = ORRVIK_TRY(fresh_entry(L, vm::kToolsKey, qualified,
                                     fmt::format("tool `{}` is already registered", qualified)));

  ORRVIK_TRY(push_speeds(L, spec, prefix, mod_id));
  int speeds = lua_gettop(L);
  auto name = ORRVIK_TRY(text_or_none(L, spec, "name"));
  EntrySlots tool(kToolEntryKeys);
  ORRVIK_TRY(tool.reserve(L));
  ORRVIK_TRY(lua::push_text(L, brush));
  tool.put(L, "brush");
  // Already a float, so widening it for Lua and narrowing it in `registered_tools` gives back the
  // same value.
  lua_pushnumber(L, speed);
  tool.put(L, "speed");
  lua_pushvalue(L, speeds);
  tool.put(L, "speeds");
  lua_pushboolean(L, is_default ? 1 : 0);
  tool.put(L, "default");
  // Without a name the key is left out of the entry, which the read-back turns into no name.
  if (name) {
    ORRVIK_TRY(lua::push_text(L, *name));
    tool.put(L, "name");
  }
  ORRVIK_TRY(tool.file_into(L, tools, qualified));
  return 0;
}

// Errors in the id, the fields or the texture come before the material is claimed. An unreadable
// name is reported last, after the item has been filed. On success the Lua caller gets the
// material id.
lua::Result<int> register_item(lua_State* L, const std::string& mod_id) {
  SpecFields spec(kItemFields);
  std::string id = ORRVIK_TRY(open_spec(L, "register_item", mod_id, spec));
  // Remembered so that the stack can be cut back to the spec before the three table arguments are
  // pushed.
  const int read = lua_gettop(L);  // the spec and its slots
  ORRVIK_TRY(refuse_unknown(L, "register_item", id, spec,
                            ". An item is not a block: it has no hardness, no drops and no "
                            "light, because it is never in the world."));
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::string prefix = fmt::format("register_item(\"{}\")", qualified);

  ORRVIK_TRY(spec.push(L, "texture"));
  std::optional<std::string> texture;
  if (!lua_isnil(L, -1)) {
    auto text = lua::to_text(L, -1);
    if (!text) return conversion(prefix, "texture", text.error());
    auto path = validate_texture_path(qualified, *text);
    if (!path) return lua::fail(std::move(path).error());
    texture = std::move(*path);
  }
  lua_pop(L, 1);

  // From here on the item stays registered whatever `name` turns out to be.
  MaterialId material = ORRVIK_TRY(claim_material(L, vm::kBlocksKey, qualified, "", prefix));
  ORRVIK_TRY(spec.push(L, "name"));
  // Holds three cases apart: no name given, a name that was read, and a name that failed to
  // convert, whose error is kept for the end.
  std::optional<lua::Result<std::string>> name;
  if (!lua_isnil(L, -1)) name = lua::to_text(L, -1);
  lua_settop(L, read);
  const bool named = name && name->has_value();
  // The item's mark, its texture and its name filed in one protected call; the tables are
  // its arguments (nil where nothing goes).
  ORRVIK_TRY(registry_table(L, vm::kItemsKey));
  // The nil holds the position, so textures are at index 2 and rules at index 3 inside the
  // protected function whichever of them is present.
  if (texture)
    ORRVIK_TRY(registry_table(L, vm::kBlockTexturesKey));
  else
    lua_pushnil(L);
  if (named)
    ORRVIK_TRY(registry_table(L, vm::kBlockRulesKey));
  else
    lua_pushnil(L);
  // Runs in its own stack frame, where indexes 1 to 3 are the pushed arguments. Creating strings
  // and tables can raise a Lua error when memory runs out, hence the protected call; the raw
  // writes run no metamethods.
  auto file = [&](lua_State* S) -> int {
    lua_pushlstring(S, qualified.data(), qualified.size());
    const int key = lua_gettop(S);
    lua_pushvalue(S, key);
    lua_pushboolean(S, 1);
    lua_rawset(S, 1);
    if (texture) {
      lua_pushvalue(S, key);
      push_texture_record(S, mod_id, *texture);
      lua_rawset(S, 2);
    }
    if (named) {
      lua_pushvalue(S, key);
      // An existing rules record is updated in place and keeps its other fields. When there is
      // none, a new table is stored under the id and a reference to it stays on top, so the name
      // is written the same way in both cases.
      if (lua_rawget(S, 3) != LUA_TTABLE) {
        lua_pop(S, 1);
        lua_createtable(S, 0, 1);
        lua_pushvalue(S, key);
        lua_pushvalue(S, -2);
        lua_rawset(S, 3);
      }
      const std::string& text = **name;
      lua_pushliteral(S, "name");
      lua_pushlstring(S, text.data(), text.size());
      lua_rawset(S, -3);
    }
    return 0;
  };
  ORRVIK_TRY(lua::protect(L, 3, 0, file));
  // The call fails here although the item's mark and texture are already stored.
  if (name && !name->has_value()) return conversion(prefix, "name", name->error());
  lua_pushinteger(L, material);
  return 1;
}

}  // namespace

lua::Result<void> install_tools_and_items(lua_State* L, int game, std::string_view mod_id) {
  ORRVIK_TRY(install(L, game, mod_id, "register_tool", &register_tool));
  return install(L, game, mod_id, "register_item", &register_item);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {

std::vector<vm::Tool> LuaVm::registered_tools() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<vm::Tool> tools;
  // The numbers passed to `keys.get` below are positions in this list, so reordering it means
  // renumbering them.
  constexpr std::string_view kNames[] = {"brush", "speed", "speeds", "default", "name"};
  walk_entries(L, vm::kToolsKey, kNames, [&](std::string id, int entry, const RawKeys& keys) {
    keys.get(L, entry, 0);
    auto brush = pop_text(L);
    keys.get(L, entry, 1);
    auto speed = pop_f32(L);
    // An entry without a usable speed or with an unknown or missing brush is passed over whole;
    // the later fields fall back to defaults instead.
    if (!speed || (brush != "block" && brush != "subnode")) return;
    vm::Tool tool{std::move(id), brush == "subnode" ? vm::Brush::Subnode : vm::Brush::Block,
                  *speed,        {},
                  false,         std::nullopt};
    keys.get(L, entry, 2);
    int speeds = lua_gettop(L);
    if (lua_istable(L, speeds)) {
      lua_pushnil(L);
      while (lua_next(L, speeds) != 0) {
        auto key = lua::to_text(L, -2);
        auto value = lua::to_number(L, -1);
        // A pair that does not convert is skipped and the tool is kept. The speeds stay in
        // lua_next order, which Lua leaves unspecified; the sort below orders the tools alone.
        if (key && value) tool.speeds.emplace_back(std::move(*key), static_cast<float>(*value));
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    keys.get(L, entry, 3);
    tool.default_ = pop_truth(L, false);
    keys.get(L, entry, 4);
    tool.name = pop_text(L);
    tools.push_back(std::move(tool));
  });
  // Ids are unique keys: no two compare equal.
  std::sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return tools;
}

// The ids are the table's keys and the stored marks are not looked at. If the stack cannot grow or
// the table cannot be read, the list is empty.
std::vector<std::string> LuaVm::registered_items() const {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::vector<std::string> items;
  if (lua_checkstack(L, 8) && registration::push_registry_for_reading(L, vm::kItemsKey)) {
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      if (auto id = lua::to_text(L, -2)) items.push_back(std::move(*id));
      lua_pop(L, 1);
    }
  }
  lua_settop(L, top);
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace orrvik_core::script
