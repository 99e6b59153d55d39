// The state table a draw function gets: built fresh for every script and frame, inside one
// protected call, so running out of memory while building it is that script's failure and
// never a Lua panic. The builder holds no C++ object with a destructor: Lua may raise
// through it.
#include <bit>

#include "core/script/hud_vm/hud_table.h"

namespace orrvik_core::script::hud_vm {
namespace {

namespace state = hud::state;

void set_integer(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}
void set_number(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}
void set_text(lua_State* L, const char* key, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

// Pushes the stack table of `carried`; `with_detail` for inventory slots.
void push_stack(lua_State* L, const state::Carried& carried, bool with_detail) {
  const bool has_cells = !carried.cells.empty();
  const bool has_detail = with_detail && carried.detail;
  const bool cut = carried.shape != 0 || has_cells;  // "shape" and "count" are set
  // Sized exactly: most stacks then fit 8 slots instead of 16, which halves what the
  // collector has to sweep every frame.
  lua_createtable(L, 0, 5 + (cut ? 2 : 0) + (has_cells ? 1 : 0) + (has_detail ? 1 : 0));
  set_integer(L, "material", carried.material);
  set_text(L, "name", carried.name);
  set_integer(L, "units", carried.units);
  set_integer(L, "blocks", carried.units / kCellsPerBlock);
  set_integer(L, "nodes", carried.units % kCellsPerBlock);
  if (carried.shape != 0)
    set_integer(L, "shape", carried.shape);
  else if (has_cells)
    set_integer(L, "shape", kAllCells);
  if (has_cells) {
    lua_createtable(L, static_cast<int>(carried.cells.size()), 0);
    for (std::size_t i = 0; i < carried.cells.size(); ++i) {
      lua_pushinteger(L, carried.cells[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "cells");
  }
  if (has_detail) set_text(L, "detail", *carried.detail);
  if (carried.shape != 0)
    set_integer(L, "count",
                carried.units / static_cast<std::uint32_t>(std::popcount(carried.shape)));
  else if (has_cells)
    set_integer(L, "count", carried.units / kCellsPerBlock);
}

void push_values(lua_State* L, const state::State& from, std::string_view mod_id) {
  auto found = from.hud_values.find(mod_id);
  if (found == from.hud_values.end()) {
    lua_createtable(L, 0, 0);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(found->second.size()));
  for (const auto& [name, value] : found->second) {
    lua_pushlstring(L, name.data(), name.size());  // a name may hold a zero byte
    if (const auto* number = std::get_if<state::Number>(&value.kind))
      lua_pushnumber(L, number->value);
    else if (const auto* text = std::get_if<state::Text>(&value.kind))
      lua_pushlstring(L, text->value.data(), text->value.size());
    else
      lua_pushboolean(L, std::get<state::Flag>(value.kind).value);
    lua_rawset(L, -3);
  }
}

// Keys in the documented order.
void push_state(lua_State* L, const state::State& from, std::string_view mod_id) {
  lua_createtable(L, 0, 14);
  push_values(L, from, mod_id);
  lua_setfield(L, -2, "values");
  set_number(L, "x", from.x);
  set_number(L, "y", from.y);
  set_number(L, "z", from.z);
  set_number(L, "yaw", from.yaw);
  set_number(L, "pitch", from.pitch);
  set_number(L, "time_of_day", from.time_of_day);
  set_integer(L, "selected", static_cast<lua_Integer>(from.selected) + 1);
  lua_createtable(L, static_cast<int>(from.slots.size()), 0);
  for (std::size_t i = 0; i < from.slots.size(); ++i) {
    if (!from.slots[i]) continue;
    push_stack(L, *from.slots[i], true);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "carried");
  set_integer(L, "slots", static_cast<lua_Integer>(from.slots.size()));
  if (from.offhand) {
    push_stack(L, *from.offhand, false);
    lua_setfield(L, -2, "offhand");
  }
  if (from.looking_at) {
    const state::LookingAt& at = *from.looking_at;
    lua_createtable(L, 0, 5);
    set_integer(L, "x", at.x);
    set_integer(L, "y", at.y);
    set_integer(L, "z", at.z);
    set_integer(L, "material", at.material);
    set_text(L, "name", at.name);
    lua_setfield(L, -2, "looking_at");
  }
  if (from.dig) set_number(L, "dig", *from.dig / 1000.0);
  if (from.tool) {
    lua_createtable(L, 0, 3);
    set_text(L, "id", from.tool->id);
    set_text(L, "name", from.tool->name);
    set_text(L, "brush", from.tool->brush);
    lua_setfield(L, -2, "tool");
  }
}

}  // namespace

lua::Result<void> push_state_table(lua_State* L, const state::State& from,
                                   std::string_view mod_id) {
  auto body = [&from, mod_id](lua_State* S) -> int {
    push_state(S, from, mod_id);
    return 1;
  };
  return lua::protect(L, 0, 1, body);
}

}  // namespace orrvik_core::script::hud_vm
