// A Lua state with the standard libraries, perhaps changed by the engine's own functions,
// that runs a harness: tests run the same calls in a stock state and in a changed one and
// compare every answer and error text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/script/lua_bind.h"

namespace orrvik_core::script::testing {

// Globals every harness may use: `ser(...)` writes values as one line (strings quoted),
// `run(f)` answers ser(pcall(f)).
inline constexpr const char* kComparedPrelude = R"lua(
function ser(...)
  local t = table.pack(...)
  local out = {}
  for i = 1, t.n do
    local v = t[i]
    out[i] = type(v) == "string" and string.format("%q", v) or tostring(v)
  end
  return "(" .. table.concat(out, ",") .. ")"
end
function run(f) return ser(pcall(f)) end
)lua";

class ComparedState {
 public:
  // `change` (none for the stock state) runs on the fresh state before the prelude and
  // `harness`, whose globals the calls below reach.
  ComparedState(const char* harness, void (*change)(lua_State*)) : L(luaL_newstate()) {
    luaL_openlibs(L);
    if (change != nullptr) change(L);
    for (const char* code : {kComparedPrelude, harness})
      EXPECT_EQ(luaL_dostring(L, code), LUA_OK) << lua_tostring(L, -1);
    lua_settop(L, 0);
  }
  ~ComparedState() { lua_close(L); }
  ComparedState(const ComparedState&) = delete;
  ComparedState& operator=(const ComparedState&) = delete;

  // The global function `name` called with two strings, as text.
  std::string call(const char* name, const std::string& a, const std::string& b) {
    lua_getglobal(L, name);
    lua_pushlstring(L, a.data(), a.size());
    lua_pushlstring(L, b.data(), b.size());
    return answer(lua_pcall(L, 2, 1, 0));
  }

  // The harness's run(function() <body> end) as text: the body's results or its error.
  std::string run(const std::string& body) {
    const std::string chunk = "return run(function() " + body + " end)";
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=case") != LUA_OK)
      return "compile: " + std::string(lua_tostring(L, -1));
    return answer(lua_pcall(L, 0, 1, 0));
  }

 private:
  std::string answer(int status) {
    std::string text = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
    lua_settop(L, 0);
    return (status == LUA_OK ? "" : "failed: ") + text;
  }
  lua_State* L;
};

}  // namespace orrvik_core::script::testing
