#include "core/script/lua_handle.h"

#include <fmt/format.h>

#include "core/script/budget.h"

namespace orrvik_core::script::lua {
namespace {

/// The metatable field that names a handle's type: a light userdata key and value, so
/// the check of every method call is two raw reads that cannot raise.
char kTypeKey;

/// Runs the destructor once: the box loses its metatable first, so a second call, or a
/// method call on a handle kept past finalising (a weak key holds it until the next
/// cycle), finds no handle there.
int finalise(lua_State* L) {
  auto* type = static_cast<const HandleType*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (type == nullptr || !is_handle(L, 1, *type)) return 0;
  void* box = lua_touserdata(L, 1);
  lua_pushnil(L);
  lua_setmetatable(L, 1);
  type->destroy(box);
  return 0;
}

std::string registry_key(const HandleType& type) {
  return fmt::format("orrvik.handle.{}", type.name);
}

/// Builds the metatable of `type` on top of the stack: __name, __index (the methods),
/// __gc, __metatable and the type key. The state's mods share it, so `__metatable` keeps
/// it and its method table out of every mod's reach: `getmetatable` answers the type's
/// name and `setmetatable` refuses.
Result<void> push_new_metatable(lua_State* L, const HandleType& type) {
  auto made = new_table(L, 0, 4);
  if (!made) return made;
  const int meta = lua_gettop(L);
  auto fail_with = [&](Failure failure) -> Result<void> {
    lua_settop(L, meta - 1);
    return std::unexpected(std::move(failure));
  };
  if (auto name = push_text(L, type.name); !name) return fail_with(name.error());
  if (auto stored = set_field(L, meta, "__name"); !stored) return fail_with(stored.error());
  if (auto methods = new_table(L, 0, static_cast<int>(type.methods.size())); !methods)
    return fail_with(methods.error());
  const int methods = lua_gettop(L);
  for (const Method& method : type.methods) {
    const std::string qualified = fmt::format("{}.{}", type.name, method.name);
    auto body = [method, own = std::string(qualified)](lua_State* S) -> Result<int> {
      return method.body(S, MethodCall{own});
    };
    if (auto pushed = push_function(L, qualified, std::move(body)); !pushed)
      return fail_with(pushed.error());
    if (auto stored = set_field(L, methods, method.name); !stored) return fail_with(stored.error());
  }
  if (auto stored = set_field(L, meta, "__index"); !stored) return fail_with(stored.error());
  auto gc = [&](lua_State* S) -> int {
    lua_pushlightuserdata(S, const_cast<HandleType*>(&type));
    lua_pushcclosure(S, finalise, 1);
    return 1;
  };
  if (auto pushed = protect(L, 0, 1, gc); !pushed) return fail_with(pushed.error());
  if (auto stored = set_field(L, meta, "__gc"); !stored) return fail_with(stored.error());
  if (auto name = push_text(L, type.name); !name) return fail_with(name.error());
  if (auto stored = set_field(L, meta, "__metatable"); !stored) return fail_with(stored.error());
  auto mark = [&](lua_State* S) -> int {
    lua_pushlightuserdata(S, const_cast<HandleType*>(&type));
    lua_rawsetp(S, 1, &kTypeKey);
    return 0;
  };
  lua_pushvalue(L, meta);
  if (auto marked = protect(L, 1, 0, mark); !marked) return fail_with(marked.error());
  return {};
}

/// Pushes the metatable of `type`, building and registering it on first use.
Result<void> push_metatable(lua_State* L, const HandleType& type) {
  const std::string key = registry_key(type);
  if (auto found = get_registry(L, key); !found) return found;
  if (lua_istable(L, -1)) return {};
  lua_pop(L, 1);
  if (auto made = push_new_metatable(L, type); !made) return made;
  lua_pushvalue(L, -1);
  if (auto stored = set_registry(L, key); !stored) {
    lua_pop(L, 1);
    return stored;
  }
  return {};
}

}  // namespace

namespace detail {

Result<void> push_box(lua_State* L, const HandleType& type, std::size_t size,
                      void (*place)(void* at, void* from), void* from) {
  if (auto meta = push_metatable(L, type); !meta) return meta;
  auto body = [&](lua_State* S) -> int {
    // Making the value filled or copied what it holds: an entry making handles in a loop
    // ends within its budget even when each is garbage at once.
    budget::charge(S, size / budget::kBytesPerInstruction);
    void* at = lua_newuserdatauv(S, size, 1);  // the user value keeps a later reserve
    place(at, from);  // constructed before the metatable can finalise it
    lua_pushvalue(S, 1);
    lua_setmetatable(S, -2);
    return 1;
  };
  return protect(L, 1, 1, body);
}

Result<void*> box_at(lua_State* L, int index, const HandleType& type, std::string_view qualified) {
  if (is_handle(L, index, type)) return lua_touserdata(L, index);
  std::string_view found = type_name(L, index);
  if (lua_type(L, index) == LUA_TUSERDATA && lua_getmetatable(L, index)) {
    // Another handle type names itself; a foreign userdata stays "userdata".
    lua_rawgetp(L, -1, &kTypeKey);
    if (const auto* other = static_cast<const HandleType*>(lua_touserdata(L, -1)))
      found = other->name;
    lua_pop(L, 2);
  }
  return fail(fmt::format("bad self to '{}' (expected {}, got {})", qualified, type.name, found));
}

std::string busy_text(std::string_view qualified, std::string_view type) {
  return fmt::format("{}: the {} is in use", qualified, type);
}

}  // namespace detail

Result<void> charge(lua_State* L, std::uint64_t work) {
  if (work == 0) return {};
  auto body = [work](lua_State* S) -> int {
    budget::charge(S, work);
    return 0;
  };
  return protect(L, 0, 0, body);
}

Result<void> hold_more(lua_State* L, int index, std::size_t bytes) {
  lua_pushvalue(L, index);
  auto body = [bytes](lua_State* S) -> int {
    lua_newuserdatauv(S, bytes, 0);  // never touched: only its size matters
    lua_setiuservalue(S, 1, 1);
    return 0;
  };
  return protect(L, 1, 0, body);
}

bool is_handle(lua_State* L, int index, const HandleType& type) {
  bool matches = false;
  if (lua_type(L, index) == LUA_TUSERDATA && lua_getmetatable(L, index)) {
    lua_rawgetp(L, -1, &kTypeKey);
    matches = lua_touserdata(L, -1) == &type;
    lua_pop(L, 2);
  }
  return matches;
}

std::uint64_t handle_size(lua_State* L, int index, std::string_view type_name) {
  const HandleType* type = nullptr;
  if (lua_type(L, index) == LUA_TUSERDATA && lua_getmetatable(L, index)) {
    lua_rawgetp(L, -1, &kTypeKey);
    type = static_cast<const HandleType*>(lua_touserdata(L, -1));
    lua_pop(L, 2);
  }
  if (type == nullptr || type->size == nullptr || type->name != type_name) return 0;
  return type->size(lua_touserdata(L, index));
}

std::string argument_error(std::string_view qualified, int position, std::string_view text) {
  return fmt::format("bad argument #{} to '{}' ({})", position, qualified, text);
}

}  // namespace orrvik_core::script::lua
