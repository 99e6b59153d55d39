// `game.register_view`, `game.set_main_slots` and `game.set_slot_grain`: the inventory
// views every player gets, the size of the main view and the units a right-click moves.
#include <fmt/format.h>

#include <algorithm>

#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// Lets mods add named inventory views and fix two numbers shared by the whole server, and reads
// all of it back for the engine. Views are filed one per qualified id, each holding its slot count
// as a plain integer. The two shared numbers go through one helper that accepts a repeated equal
// value and refuses a different one. The read-back does not report errors: unreadable data gives
// an empty list, a skipped view, no main size or a grain of 1.
constexpr std::uint64_t kMaxSlots = 256;
constexpr std::uint64_t kMaxGrain = 27;

// The slot count is checked before the id is looked up, so a bad count on a repeated id is
// reported as a bad count.
lua::Result<int> register_view(lua_State* L, const std::string& mod_id) {
  std::string id = ORRVIK_TRY(open_spec(L, "register_view", mod_id));
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  ORRVIK_TRY(field(L, 1, "slots"));
  auto slots = lua::to_integer<std::uint64_t>(L, -1);
  lua_pop(L, 1);
  // A value that is present but does not convert gets the same message as an absent one.
  if (!slots) return lua::fail("register_view: missing required field `slots`");
  // Both ends are allowed: 1 and 256 pass, 0 and 257 are refused.
  if (*slots < 1 || *slots > kMaxSlots)
    return lua::fail(fmt::format(
        "register_view(\"{}\"): {} slots, which is outside 1..={}. Every slot of every view is "
        "sent to a client on any change.",
        qualified, *slots, kMaxSlots));
  int views =
      ORRVIK_TRY(fresh_entry(L, vm::kViewsKey, qualified,
                             fmt::format("register_view(\"{}\"): already registered", qualified)));
  lua_pushinteger(L, static_cast<lua_Integer>(*slots));
  ORRVIK_TRY(lua::set_field(L, views, qualified));
  return 0;
}

// The one-per-server value under `key`, its setter under `key`_by: refuses a different
// value than the one already set with `clash(p, by)`.
template <class Clash>
lua::Result<void> set_once(lua_State* L, const std::string& mod_id, std::string_view key,
                           std::uint64_t n, Clash clash) {
  std::string by_key = fmt::format("{}_by", key);
  ORRVIK_TRY(lua::get_registry(L, key));
  auto held = lua::to_integer<std::uint64_t>(L, -1);
  // A stored value that does not read as an integer counts as not set and is overwritten.
  bool set = !lua_isnil(L, -1) && held;
  lua_pop(L, 1);
  // After one mod sets 36, another may set 36 again, but 40 is refused with 36 and the recorded
  // mod id passed to `clash`.
  if (set && *held != n) {
    ORRVIK_TRY(lua::get_registry(L, by_key));
    // The id serves the message alone, so a missing or unreadable one becomes empty text and the
    // clash is still reported.
    auto by = lua_type(L, -1) == LUA_TSTRING ? lua::to_text(L, -1)
                                              : lua::Result<std::string>(std::string());
    lua_pop(L, 1);
    return lua::fail(clash(*held, by ? *by : std::string()));
  }
  lua_pushinteger(L, static_cast<lua_Integer>(n));
  // The number is written before its setter. An equal repeat writes both again, so the recorded
  // mod is the latest one that agreed.
  ORRVIK_TRY(lua::set_registry(L, key));
  ORRVIK_TRY(lua::push_text(L, mod_id));
  return lua::set_registry(L, by_key);
}

// The argument is converted before the check that registration is open, so an unreadable argument
// is reported first even after the freeze.
lua::Result<int> set_main_slots(lua_State* L, const std::string& mod_id) {
  auto n = ORRVIK_TRY(lua::to_integer<std::size_t>(L, 1));
  ORRVIK_TRY(check_open(L, mod_id));
  if (n < 1 || n > kMaxSlots)
    return lua::fail(fmt::format("set_main_slots({}): outside 1..={}", n, kMaxSlots));
  ORRVIK_TRY(set_once(L, mod_id, vm::kMainSlotsKey, n, [&](std::uint64_t p, std::string by) {
    return fmt::format("set_main_slots({}): mod `{}` already fixed the main view at {} slots", n,
                       by, p);
  }));
  return 0;
}

// Checks run in the same order as in `set_main_slots`: conversion, open registration, then the
// range, where 27 passes and 28 is refused.
lua::Result<int> set_slot_grain(lua_State* L, const std::string& mod_id) {
  auto n = ORRVIK_TRY(lua::to_integer<std::uint32_t>(L, 1));
  ORRVIK_TRY(check_open(L, mod_id));
  if (n < 1 || n > kMaxGrain)
    return lua::fail(fmt::format("set_slot_grain({}): outside 1..={}", n, kMaxGrain));
  ORRVIK_TRY(set_once(L, mod_id, vm::kSlotGrainKey, n, [&](std::uint64_t p, std::string by) {
    return fmt::format("set_slot_grain({}): mod `{}` already set the grain to {} units", n, by,
                       p);
  }));
  return 0;
}

}  // namespace

lua::Result<void> install_views(lua_State* L, int game, std::string_view mod_id) {
  ORRVIK_TRY(install(L, game, mod_id, "set_main_slots", &set_main_slots));
  ORRVIK_TRY(install(L, game, mod_id, "set_slot_grain", &set_slot_grain));
  return install(L, game, mod_id, "register_view", &register_view);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {

std::vector<inventory::ViewDef> LuaVm::registered_views() const {
  lua_State* L = state();
  std::vector<inventory::ViewDef> views;
  int top = lua_gettop(L);
  if (lua_checkstack(L, 8) && registration::push_registry_for_reading(L, vm::kViewsKey)) {
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      // Keys that are not strings are passed over before any conversion, which leaves the key
      // lua_next depends on untouched. A count that does not convert drops that view alone.
      if (lua_type(L, -2) == LUA_TSTRING)
        if (auto id = lua::to_text(L, -2))
          if (auto slots = lua::to_integer<std::size_t>(L, -1))
            views.push_back({std::move(*id), *slots});
      lua_pop(L, 1);
    }
  }
  lua_settop(L, top);
  // Ids are unique keys: no two compare equal.
  std::sort(views.begin(), views.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return views;
}

// A registry integer of type T, none when absent or unreadable.
template <class T>
static std::optional<T> registry_integer(lua_State* L, std::string_view key) {
  // Restoring this height on every path means a failed read leaves nothing on the stack for the
  // caller.
  int top = lua_gettop(L);
  std::optional<T> out;
  if (lua_checkstack(L, 4) && lua::get_registry(L, key))
    out = registration::pop_integer<T>(L);
  lua_settop(L, top);
  return out;
}

std::optional<std::size_t> LuaVm::registered_main_slots() const {
  return registry_integer<std::size_t>(state(), vm::kMainSlotsKey);
}

std::uint32_t LuaVm::registered_slot_grain() const {
  // An unset grain and an unreadable one both give 1.
  return registry_integer<std::uint32_t>(state(), vm::kSlotGrainKey).value_or(1);
}

}  // namespace orrvik_core::script
