// The budget's counter lives in the state's registry, so the hook of every coroutine of
// the state counts against the same arming.
#include "core/script/budget.h"

#include "core/script/lua_bind.h"

namespace orrvik_core::script::budget {
namespace {

// Registry keys (by address): the counter userdata and the anchored error text, kept
// alive so that raising it never needs an allocation.
const char kCounterKey = 0;
const char kTextKey = 0;

struct Counter {
  std::uint64_t used = 0;   // instructions counted since arming, a multiple of 4096
  std::uint64_t limit = 0;  // the arming's budget
  bool exceeded = false;    // the arming has raised the budget error
};

Counter* counter_of(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kCounterKey);
  auto* counter = static_cast<Counter*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return counter;
}

void push_text(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kTextKey); }

void hook(lua_State* L, lua_Debug*);

void set_every_instruction(lua_State* L) {
  lua_sethook(L, hook, LUA_MASKCOUNT, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (main != nullptr && main != L) lua_sethook(main, hook, LUA_MASKCOUNT, 1);
}

// Adds `work` to the count; once past the limit, raises from now on.
void count(lua_State* L, Counter* counter, std::uint64_t work) {
  if (!counter->exceeded) {
    const std::uint64_t room = UINT64_MAX - counter->used;
    counter->used += work < room ? work : room;
    if (counter->used <= counter->limit) return;
    counter->exceeded = true;
    set_every_instruction(L);
  }
  push_text(L);
  lua_error(L);
}

void hook(lua_State* L, lua_Debug*) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  // A coroutine may still carry the every-instruction hook of an earlier arming.
  if (!counter->exceeded && lua_gethookcount(L) != kHookInterval) {
    lua_sethook(L, hook, LUA_MASKCOUNT, kHookInterval);
    return;
  }
  count(L, counter, kHookInterval);
}

}  // namespace

std::expected<void, std::string> arm(lua_State* L, std::uint32_t limit) {
  auto make = [](lua_State* S) -> int {
    if (lua_rawgetp(S, LUA_REGISTRYINDEX, &kCounterKey) != LUA_TUSERDATA) {
      new (lua_newuserdatauv(S, sizeof(Counter), 0)) Counter{};
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kCounterKey);
      lua_pushlstring(S, kExceededText.data(), kExceededText.size());
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kTextKey);
    }
    lua_pop(S, 1);
    return 0;
  };
  auto made = lua::protect(L, 0, 0, make);
  if (!made) return std::unexpected(std::move(made).error().text);
  Counter* counter = counter_of(L);
  *counter = Counter{0, limit, false};
  lua_sethook(L, hook, LUA_MASKCOUNT, kHookInterval);
  return {};
}

void disarm(lua_State* L) { lua_sethook(L, nullptr, 0, 0); }

bool exceeded(lua_State* L) {
  Counter* counter = counter_of(L);
  return counter != nullptr && counter->exceeded;
}

void share_hook(lua_State* from, lua_State* thread) {
  lua_sethook(thread, lua_gethook(from), lua_gethookmask(from), lua_gethookcount(from));
}

void charge(lua_State* L, std::uint64_t work) {
  if (work == 0 || lua_gethook(L) != hook) return;
  if (Counter* counter = counter_of(L)) count(L, counter, work);
}

std::uint64_t remaining(lua_State* L) {
  if (lua_gethook(L) != hook) return UINT64_MAX;
  const Counter* counter = counter_of(L);
  if (counter == nullptr) return UINT64_MAX;
  if (counter->exceeded || counter->used >= counter->limit) return 0;
  return counter->limit - counter->used;
}

int raise_exceeded(lua_State* L) {
  push_text(L);
  return lua_error(L);
}

}  // namespace orrvik_core::script::budget
