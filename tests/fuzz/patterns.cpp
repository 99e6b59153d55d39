// Arbitrary subjects and patterns through the step-counted pattern functions and through
// Lua's own: find, match, gmatch and gsub answer the same values and the same errors. A
// search ours stops at its step limit is not handed to Lua's (which could run for hours).
#include <cstdlib>
#include <string>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/string_patterns.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_patterns {

namespace budget = orrvik_core::script::budget;

// `each(s, p)`: every function's answer or error, as one text.
constexpr const char* kCompare = R"lua(
local function put(out, ok, ...)
  out[#out + 1] = tostring(ok)
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) == 'string' and ('%q'):format(v) or tostring(v)
  end
end
function each(s, p)
  local out = {}
  put(out, pcall(string.find, s, p))
  put(out, pcall(string.find, s, p, -3))
  put(out, pcall(string.match, s, p, 2))
  put(out, pcall(function()
    local n, r = 0, {}
    for a, b in string.gmatch(s, p) do
      n = n + 1
      r[n] = tostring(a) .. '/' .. tostring(b)
      if n == 50 then break end
    end
    return table.concat(r, ',')
  end))
  put(out, pcall(string.gsub, s, p, '[%0|%1]', 20))
  put(out, pcall(string.gsub, s, p, function(a, b) return b end))
  return table.concat(out, ' ')
end
)lua";

lua_State* make_state(bool ours) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (ours && !orrvik_core::script::string_patterns::install(L)) std::abort();
  if (luaL_dostring(L, kCompare) != LUA_OK) std::abort();
  return L;
}

// Runs each(s, p); answers its text, or nothing when the budget (ours only) ran out.
bool run(lua_State* L, bool armed, const std::string& s, const std::string& p, std::string& out) {
  lua_settop(L, 0);
  lua_getglobal(L, "each");
  lua_pushlstring(L, s.data(), s.size());
  lua_pushlstring(L, p.data(), p.size());
  if (armed && !budget::arm(L, 200'000)) std::abort();
  const int status = lua_pcall(L, 2, 1, 0);
  const bool exceeded = armed && budget::exceeded(L);
  budget::disarm(L);
  if (exceeded) return false;
  if (status != LUA_OK) std::abort();  // each() catches every error of the functions
  out = lua_tostring(L, -1);
  return true;
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte splits the rest into pattern and subject.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (rest.size() + 1);
  const std::string pattern = rest.substr(0, split);
  const std::string subject = rest.substr(split);
  // Fresh states for each input: all they allocated is freed by its end, so libFuzzer
  // sees no leak to look for.
  lua_State* ours = make_state(true);
  std::string mine;
  const bool finished = run(ours, true, subject, pattern, mine);
  lua_close(ours);
  if (!finished) return 0;
  lua_State* stock = make_state(false);
  std::string theirs;
  run(stock, false, subject, pattern, theirs);
  lua_close(stock);
  if (mine != theirs) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("patterns", test_one_input);

}  // namespace fuzz_patterns
