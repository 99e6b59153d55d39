// The library functions the sandbox charges with its own code (table.sort, select, assert,
// rawequal) against Lua's own: the same bodies run in a stock state and in a guarded one,
// and every answer and every error text must be the same.
#include <gtest/gtest.h>

#include <string>

#include "core/script/lua_bind.h"
#include "core/script/sandbox.h"
#include "tests/core/script/compared_state.h"

namespace orrvik_core::script {
namespace {

// `list(t)`: the array's values, comma-separated.
constexpr const char* kLibraryHarness = R"lua(
function list(t) return table.concat(t, ",") end
)lua";

void guard_state(lua_State* L) {
  EXPECT_TRUE(sandbox::install_guards(L));
}

TEST(SandboxLibraryTest, OwnFunctionsAnswerAndFailAsLuasOwn) {
  testing::ComparedState stock(kLibraryHarness, nullptr);
  testing::ComparedState ours(kLibraryHarness, guard_state);
  const char* bodies[] = {
      // sorts of numbers, strings (zero bytes and prefixes included), with an order
      // function, of length 0 to 3 and long enough for the pivot to move
      "local t = {5, 3, 9, 1, 1, 7, -2, 0.5} table.sort(t) return list(t)",
      "local t = {} table.sort(t) return #t",
      "local t = {2} table.sort(t) return list(t)",
      "local t = {3, 1, 2} table.sort(t) return list(t)",
      "local t = {'b', 'a\\0c', 'a\\0b', 'a', '', 'a\\0', 'ab'} table.sort(t) "
      "return string.format('%q', table.concat(t, '|'))",
      "local t = {} for i = 1, 500 do t[i] = (i * 7919) % 1009 end "
      "table.sort(t, function(a, b) return a > b end) return list(t)",
      "local t = {} for i = 1, 300 do t[i] = tostring((i * 31) % 97) end table.sort(t) "
      "return list(t)",
      // `<` through metamethods, and a proxy read and written through them
      "local mt = {__lt = function(a, b) return a.v < b.v end} local t = {} "
      "for i = 1, 20 do t[i] = setmetatable({v = (i * 13) % 20}, mt) end table.sort(t) "
      "local out = {} for i = 1, 20 do out[i] = t[i].v end return list(out)",
      "local store = {4, 2, 3, 1} local p = setmetatable({}, {__index = store, "
      "__newindex = store, __len = function() return #store end}) table.sort(p) "
      "return list(store)",
      // the errors
      "table.sort({3, 'a', 1})",
      "table.sort({1, 2, 3}, 5)",
      "table.sort(5)",
      "table.sort(setmetatable({}, {__index = {}}))",
      "local t = {} for i = 1, 200 do t[i] = i % 5 end "
      "table.sort(t, function(a, b) return true end)",
      "table.sort(setmetatable({}, {__len = function() return math.maxinteger end, "
      "__index = function() return 1 end, __newindex = function() end}))",
      "table.sort({1, 2, 3}, function(a, b) error('mine') end)",
      // select, assert and rawequal
      "return select('#', 1, nil, 3), select(2, 'a', 'b', 'c'), select(-1, 'a', 'b')",
      "return select(0, 1)",
      "return select('x')",
      "return select(-3, 1)",
      "return assert(1, 2, 3)",
      "assert(false)",
      "assert(nil, 'message')",
      "assert(false, 42)",
      "assert()",
      "return rawequal(string.rep('x', 100), string.rep('x', 100)), rawequal('a', 'b'), "
      "rawequal({}, {})",
      "return rawequal(1)",
  };
  for (const char* body : bodies) EXPECT_EQ(ours.run(body), stock.run(body)) << body;
}

}  // namespace
}  // namespace orrvik_core::script
