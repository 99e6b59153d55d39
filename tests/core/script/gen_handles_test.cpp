// The random stream and heightmap handles of the generation API, driven from Lua the way
// a generator uses them, checked against the native streams and noise.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/detgen/noise.h"
#include "core/base/rng.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/heightmap.h"
#include "tests/core/script/mod_fixture.h"

namespace orrvik_core::script {
namespace {

using GenHandles = testing::OneModFixture;

// Drives the random stream and heightmap handles through Lua expressions and compares the answers
// with the native stream and noise code given the same keys. `run` returns an expression's value
// as text and `error_of` its error. Where a stream lives across several calls, a native twin has
// to take the same draws in the same order. The last two tests leave the fixture aside and call
// the height, number and borrowing helpers directly.
TEST_F(GenHandles, StreamsAreKeyedBySeedChunkAndName) {
  // These two answers are written out, so a change made to the Lua and native streams alike would
  // still show.
  EXPECT_EQ(run("game.rng_stream({x=-1,y=0,z=2,seed=1}, 'abc'):below(27)"), "6");
  EXPECT_EQ(run("tostring(game.rng_stream({x=-1,y=0,z=2,seed=1}, 'abc'):next_bool())"), "false");

  // Each draw matches the native stream; the domain and other keys do not enter the key.
  detgen::StreamRng native(1, -1, 0, 2, "abc");
  // All five draws come from one handle, so this also checks that the stream moves on between
  // calls.
  const std::string draws =
      "(function() local s = game.rng_stream({x=-1,y=0,z=2,seed=1,domain='sky'}, 'abc') "
      "local t = {} for i = 1, 5 do t[i] = s:below(1000000) end return table.concat(t, ',') end)()";
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) expected.push_back(',');
    expected.append(std::to_string(native.below(1000000)));
  }
  EXPECT_EQ(run(draws), expected);

  // Seeds: absent is 0, -1 is all ones, 2.0 is 2; a number name is its text.
  const auto first_draw = [&](const std::string& pos, const std::string& name = "'n'") {
    // The wide range makes it very unlikely that two different streams agree on the first draw by
    // chance.
    return run("game.rng_stream(" + pos + ", " + name + "):below(1000000007)");
  };
  // The position is fixed at 1, 2, 3, which the positions passed to `first_draw` must come down
  // to.
  const auto native_draw = [](std::uint64_t seed, std::string_view name) {
    return std::to_string(detgen::StreamRng(seed, 1, 2, 3, name).below(1000000007));
  };
  EXPECT_EQ(first_draw("{x=1,y=2,z=3}"), native_draw(0, "n"));
  EXPECT_EQ(first_draw("{x=1,y=2,z=3,seed=-1}"), native_draw(~std::uint64_t{0}, "n"));
  EXPECT_EQ(first_draw("{x=1,y=2,z=3,seed=2.0}"), native_draw(2, "n"));
  // Coordinates are more lenient than seeds: 1.9 is cut to 1 and the string '2' is read as 2.
  EXPECT_EQ(first_draw("{x=1.9,y='2',z=3}", "12"), native_draw(0, "12"));
}

TEST_F(GenHandles, StreamRefusals) {
  // A seed of 2.0 or -1 is accepted, but -2.0 and the string '7' are not. The case with both a
  // missing `y` and a bad seed shows that the position is read first. With a colon call the handle
  // is argument 1, so a bad bound is reported as argument 2; with a dot call the 5 itself lands in
  // the handle's place.
  const std::pair<const char*, const char*> cases[] = {
      {"game.rng_stream({x=1,y=2,z=3,seed=2.5}, 'n')", "a seed must be a whole number, not 2.5"},
      {"game.rng_stream({x=1,y=2,z=3,seed=-2.0}, 'n')", "a seed must be an integer, not number"},
      {"game.rng_stream({x=1,y=2,z=3,seed='7'}, 'n')", "a seed must be an integer, not string"},
      {"game.rng_stream({x=1,z=3,seed=true}, 'n')", "rng_stream: `pos.y` expected an integer, got nil"},
      {"game.rng_stream({x=1,y=2,z=3}, {})", "bad argument #2 to 'rng_stream'"},
      {"game.rng_stream(5, 'n')", "bad argument #1 to 'rng_stream' (expected a table, got integer)"},
      {"game.rng_stream({x=1,y=2,z=3}, 'n'):below(-1)", "bad argument #2 to 'StreamHandle.below'"},
      {"game.rng_stream({x=1,y=2,z=3}, 'n').below(5)",
       "bad self to 'StreamHandle.below' (expected StreamHandle, got integer)"},
      {"game.rng_stream({x=1,y=2,z=3}, 'n').below(game.flat_heightmap(1))",
       "bad self to 'StreamHandle.below' (expected StreamHandle, got Heightmap)"},
  };
  for (const auto& [expression, text] : cases) {
    const std::string answer = error_of(expression);
    // Only part of the message is compared, so text around it does not matter.
    EXPECT_NE(answer.find(text), std::string::npos) << expression << " -> " << answer;
  }
}

TEST_F(GenHandles, BelowDrawsAsTheNativeStream) {
  // The stream is kept in a global so that the later `run` calls go on drawing from it.
  ASSERT_EQ(run("(function() s = game.rng_stream({x=0,y=0,z=0}, 'b') return 0 end)()"), "0");
  detgen::StreamRng native(0, 0, 0, 0, "b");
  // 0 takes no step; 1 takes one; 10.9 acts as 10; -0.5 as 0.
  EXPECT_EQ(run("s:below(0)"), "0");
  EXPECT_EQ(run("s:below(1)"), "0");
  // The result is dropped: the call only keeps the native stream level with the Lua one. Without
  // it, each later comparison would be one draw off.
  native.below(1);
  EXPECT_EQ(run("s:below(10.9)"), std::to_string(native.below(10)));
  // -0.5 is cut to 0 and takes no step, whereas -1 is refused as a bad argument.
  EXPECT_EQ(run("s:below(-0.5)"), "0");
  // next_bool is the top bit of the output below(2) would use.
  EXPECT_EQ(run("tostring(s:next_bool())"), native.below(2) == 1 ? "true" : "false");
  // Draws of 2^63 and above cross as floats.
  EXPECT_EQ(run("(function() for i = 1, 64 do local v = s:below(1.8e19) "
                "if v >= 2^63 then return math.type(v) end end return 'none' end)()"),
            "float");
}

TEST_F(GenHandles, Heightmaps) {
  // One height for each of the 16 by 16 columns of a chunk.
  EXPECT_EQ(run("game.flat_heightmap(64):len()"), "256");
  EXPECT_EQ(run("tostring(game.flat_heightmap(1)):sub(1, 10)"), "Heightmap:");
  // An option of the wrong type falls back instead of failing, and setting `gain` to nil in a Lua
  // table is the same as leaving it out.
  EXPECT_EQ(run("game.noise_heightmap({x=1,y=0,z=2,seed=5}, {octaves='many', gain=nil}):len()"),
            "256");
  // The position needs its `y` here too, though only x and z choose the columns.
  EXPECT_NE(error_of("game.noise_heightmap({x=1,z=2,seed=5}, {})").find("`pos.y`"), std::string::npos);
  EXPECT_NE(error_of("game.noise_heightmap({x=1,y=1,z=2}, 5)").find("bad argument #2"),
            std::string::npos);
  EXPECT_NE(error_of("game.flat_heightmap('x')").find("bad argument #1 to 'flat_heightmap'"),
            std::string::npos);
  EXPECT_NE(error_of("game.flat_heightmap(1).len(2)").find("bad self to 'Heightmap.len'"),
            std::string::npos);
}

TEST(HeightmapHeights, NoiseTimesAmplitudeTruncatedAroundTheBase) {
  using lua_vm::trunc_i32;
  // Cuts toward zero, where rounding down would give -1.
  EXPECT_EQ(trunc_i32(-0.9f), 0);
  EXPECT_EQ(trunc_i32(2.7f), 2);
  // Converting NaN or an out-of-range float to an integer is undefined in C++, so the helper must
  // settle these cases itself: NaN gives 0, and 3e9, above the limit of 2147483647, stops at that
  // limit.
  EXPECT_EQ(trunc_i32(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(trunc_i32(3e9f), INT32_MAX);
  EXPECT_EQ(trunc_i32(-3e9f), INT32_MIN);

  lua_vm::HeightmapNoise flat;
  // With no amplitude the noise adds nothing, so every column must equal the base.
  flat.amplitude = 0;
  flat.base = 70;
  for (std::int32_t h : lua_vm::noise_heights(9, 3, -4, flat)) ASSERT_EQ(h, 70);

  // Column (i, j) samples the noise at the lower corner of world column (16x + i, 16z + j).
  lua_vm::HeightmapNoise options;
  options.base = -5;
  const auto heights = lua_vm::noise_heights(9, 3, -4, options);
  // Chunk (3, -4) starts at world column (48, -64). Pair (7, 11) is therefore column (55, -53),
  // stored at index 7 + 16 * 11 = 183.
  for (const auto& [i, j] : {std::pair{0, 0}, {15, 0}, {7, 11}, {15, 15}}) {
    detgen::noise::Grid2 one{1, 1, static_cast<float>(48 + i), static_cast<float>(-64 + j), 1, 1};
    float value = 0;
    ASSERT_TRUE(detgen::noise::fill_2d(9, one, options.params, std::span(&value, 1)));
    // The noise part is cut before the base is added. A noise value of 0.1 gives 0.6, cut to 0,
    // and a height of -5; cutting the sum -4.4 would give -4.
    EXPECT_EQ(heights[i + 16 * j], -5 + trunc_i32(value * 6.0f)) << i << "," << j;
  }
}

TEST(GenArgs, WholeNumbersAndBusyHandles) {
  lua_State* L = luaL_newstate();
  lua_pushinteger(L, 3);
  lua_pushnumber(L, 3.0);
  lua_pushstring(L, "3");
  lua_pushnumber(L, 3.5);
  lua_pushstring(L, "x");
  lua_pushboolean(L, 1);
  lua_pushnil(L);
  // An integer, a float with no fraction and a numeric string all count as whole.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lua_vm::whole_number(L, i), 3) << i;
  // 3.5, a word, a boolean and nil each give no value.
  for (int i = 4; i <= 7; ++i) EXPECT_FALSE(lua_vm::whole_number(L, i)) << i;
  // Empties the stack so that the handle pushed next sits at index 1, where every borrow below
  // looks for it.
  lua_settop(L, 0);

  // An exclusive borrow refuses every other borrow until released; shared ones stack.
  ASSERT_TRUE(lua::push_handle(L, lua_vm::Heightmap::type(), lua_vm::Heightmap{{1, 2}}));
  const lua::MethodCall call{"Heightmap.len"};
  {
    // The last argument asks for an exclusive borrow, which lasts until `first` goes out of scope
    // at the end of the block.
    auto first = lua::borrow<lua_vm::Heightmap>(L, 1, lua_vm::Heightmap::type(), call, true);
    ASSERT_TRUE(first);
    auto second = lua::borrow<lua_vm::Heightmap>(L, 1, lua_vm::Heightmap::type(), call);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "Heightmap.len: the Heightmap is in use");
  }
  {
    // That this succeeds also shows that the exclusive borrow ended with its block.
    auto a = lua::borrow<lua_vm::Heightmap>(L, 1, lua_vm::Heightmap::type(), call);
    auto b = lua::borrow<lua_vm::Heightmap>(L, 1, lua_vm::Heightmap::type(), call);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->heights.size(), 2u);
    // Refused because `a` and `b` are still alive: an exclusive borrow cannot join shared ones.
    EXPECT_FALSE(lua::borrow<lua_vm::Heightmap>(L, 1, lua_vm::Heightmap::type(), call, true));
  }
  lua_close(L);  // runs the handle's destructor
}

}  // namespace
}  // namespace orrvik_core::script
