// The trail of cross-mod calls kept with a state (core/script/fault_trail.h).
#include "core/script/fault_trail.h"

#include <lua5.4/lua.hpp>

namespace orrvik_core::script::fault_trail {
namespace {

// The registry key (by address) of the trail.
const char kTrailKey = 0;

}  // namespace

bool attach(lua_State* L, Trail* trail) {
  if (!lua_checkstack(L, 3)) return false;
  auto body = [](lua_State* S) -> int {
    lua_pushvalue(S, 1);
    lua_rawsetp(S, LUA_REGISTRYINDEX, &kTrailKey);
    return 0;
  };
  lua_pushcfunction(L, body);
  lua_pushlightuserdata(L, trail);
  if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
  lua_pop(L, 1);
  return false;
}

Trail* of(lua_State* L) {
  // A light userdata key and value: reading it allocates nothing and cannot raise.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kTrailKey);
  auto* trail = static_cast<Trail*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return trail;
}

bool unwinding(lua_State* L) {
  const Trail* trail = of(L);
  return trail != nullptr && trail->unwinding;
}

Crossed::Crossed(Trail& trail, std::string_view caller, std::string_view owner)
    : trail_(trail),
      pushed_(trail.running.empty() ? 2 : 1),
      allocating_(trail.memory, trail.memory != nullptr
                                    ? memory_cap::owner_of(*trail.memory, owner)
                                    : memory_cap::kEngine) {
  if (pushed_ == 2) trail_.running.emplace_back(caller);
  trail_.running.emplace_back(owner);
}

Crossed::~Crossed() { trail_.running.resize(trail_.running.size() - pushed_); }

std::span<const std::string> Crossed::below() const {
  return std::span<const std::string>(trail_.running).first(trail_.running.size() - 1);
}

}  // namespace orrvik_core::script::fault_trail
