// Density programs and named maps from Lua: the table walk, the handle methods, map
// sharing and snapshots, and the maps a VM hands over and takes in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "core/world/chunk.h"
#include "core/world/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/script/lua_vm/map_handle.h"
#include "tests/core/script/mod_fixture.h"

namespace orrvik_core::script {
namespace {

using GenMaps = testing::OneModFixture;

// The length counts operations, one for each node. The second table holds noise, y, const, mul and
// sub, which makes 5.
TEST_F(GenMaps, DensityTablesCompileInPostfixOrder) {
  EXPECT_EQ(run("game.density({op = 'x'}):len()"), "1");
  EXPECT_EQ(run("game.density({op = 'sub', a = {op = 'noise'}, b = {op = 'mul', a = {op = 'y'}, "
                "b = {op = 'const', value = 2}}}):len()"),
            "5");
  // 64 levels below the top compile; one more does not.
  const auto nested = [](int depth) {
    std::string spec = "{op = 'x'}";
    // Doubled braces are fmt's escape for literal ones. Depth 1 gives `{op = 'abs', a = {op =
    // 'x'}}`, and each further pass puts one more level above the same `x` leaf.
    for (int i = 0; i < depth; ++i) spec = fmt::format("{{op = 'abs', a = {}}}", spec);
    return fmt::format("game.density({}):len()", spec);
  };
  // The 64 `abs` nodes and the `x` leaf make 65 operations, with the leaf exactly 64 levels below
  // the top. One more wrapper is the smallest table that breaks the limit.
  EXPECT_EQ(run(nested(64)), "65");
  EXPECT_NE(error_of(nested(65)).find("a density table may not nest more than 64 deep"),
            std::string::npos);
  // Each row pairs an expression with a fragment that its error must contain, so a row may give
  // just the start of a message, as `a constant` does for NaN. Keep a new fragment specific enough
  // to tell its refusal from the others.
  const std::pair<const char*, const char*> refusals[] = {
      {"game.density({})", "every node in a density table needs an `op` field"},
      {"game.density({op = 'Add'})", "`Add` is not a density operation. The list is: const, x"},
      {"game.density({op = 'add', a = {op = 'x'}})", "a `add` node needs a `b` field"},
      {"game.density({op = 'noise', stretch = 3})",
       "a noise node's `stretch` is a table: { x = 1, y = 4, z = 1 }"},
      {"game.density({op = 'noise', stretch = {y = 'tall'}})", "a noise node's `stretch.y` is a number"},
      {"game.density({op = 'noise2', stretch = {y = 2}})",
       "a `noise2` node takes no `stretch`; stretch is a `noise` option"},
      {"game.density({op = 'contour', stretch = {x = 0.5}})",
       "a `contour` node takes no `stretch`; stretch is a `noise` option"},
      {"game.density({op = 'map'})", "a `map` node needs a `map` field holding a map"},
      {"game.density({op = 'map', map = game.flat_heightmap(1)})",
       "a `map` node's `map` field is not a map"},
      {"game.density({op = 'const', value = 0/0})", "a constant"},
      {"game.density({op = 'const', value = 1}):bounds({x = 0, y = 0, z = 0})",
       "density:bounds wants the `pos` your generator was handed"},
      {"game.density({op = 'const', value = 1}):at(0, 0, 0, 1.5)",
       "a seed must be a whole number, not 1.5"},
  };
  for (const auto& [expression, text] : refusals) {
    EXPECT_NE(error_of(expression).find(text), std::string::npos)
        << expression << " -> " << error_of(expression);
  }
  // Options that do not convert take their defaults quietly.
  EXPECT_EQ(run("game.density({op = 'noise2', stretch = {x = 1, y = 1, z = 1}, octaves = -3}):len()"),
            "1");
  // `low` cannot be read as a number, so the default lower limit of -1 applies: x = -5 is clamped
  // up to -1.0 instead of raising an error.
  EXPECT_EQ(run("game.density({op = 'clamp', a = {op = 'x'}, low = 'abc'}):at(-5, 0, 0, 0)"), "-1.0");
}

TEST_F(GenMaps, ConstantBoundsAndSamples) {
  // The bounds of a constant are widened by a small margin, 0.00048923 on either side of 2. The
  // low end stays above zero, so the chunk counts as all solid. Nine significant digits pin down
  // the exact float, so a change in the margin shows up here.
  EXPECT_EQ(run("(function() local b = game.density({op = 'const', value = 2}):bounds("
                "{x = 1, y = 2, z = 3, seed = -1}) return string.format('%.9g %.9g %s %s', "
                "b.low, b.high, tostring(b.all_solid), tostring(b.all_empty)) end)()"),
            "1.99951077 2.00048923 true false");
  // The x and z inputs give 1.5 + 2 = 3.5. The y argument of 9 belongs to no node and must not
  // affect the result.
  EXPECT_EQ(run("game.density({op = 'add', a = {op = 'x'}, b = {op = 'z'}}):at(1.5, 9, 2, 0)"),
            "3.5");
}

TEST_F(GenMaps, NamedMapsAreSharedPerModAndName) {
  // With just a name given, the geometry takes its defaults of 256 samples a side and 16 blocks a
  // sample.
  EXPECT_EQ(run("(function() local m = game.map({name = 'height'}) return m:side() .. ' ' .. "
                "m:scale() end)()"),
            "256 16");
  // A second handle sees the first one's changes; another geometry replaces the entry.
  EXPECT_EQ(run("(function() local a = game.map({name = 'h', side = 4}) a:offset(2) "
                "local b = game.map({name = 'h', side = 4.9}) b:offset(1) "
                "local d = game.density({op = 'map', map = a}) "
                "local c = game.map({name = 'h', side = 8}) c:offset(5) "
                "return d:at(0, 0, 0, 0) .. ' ' .. game.density({op = 'map', map = a}):at(0, 0, 0, 0) "
                ".. ' ' .. game.density({op = 'map', map = c}):at(0, 0, 0, 0) end)()"),
            "3.0 3.0 5.0");
  // The rows also fix which check comes first. Side 0 with scale 0 reports the side, and `MIN` on
  // a map paired with itself reports the unknown operation before the self-combination. Two
  // `game.map` calls with equal name and geometry return the same map, which is how a row gets one
  // map on both sides of `combine`.
  const std::pair<const char*, const char*> refusals[] = {
      {"game.map({})", "game.map: missing required field `name`"},
      {"game.map({name = {}})", "game.map: missing required field `name`"},
      {"game.map({name = 'x', side = 0, scale = 0})", "a map may be 1 to 1024 samples a side, not 0"},
      {"game.map({name = 'x', side = 1025})", "a map may be 1 to 1024 samples a side, not 1025"},
      {"game.map({name = 'x', scale = 0})", "a map's scale must be at least one block a sample"},
      {"game.map({name = 'x', side = 4}):combine(game.map({name = 'x', side = 4}), 'add')",
       "a map cannot be combined with itself; use scale_by or offset"},
      {"game.map({name = 'x', side = 4}):combine(game.map({name = 'x', side = 4}), 'MIN')",
       "`MIN` is not a way to combine two maps. The list is: add, mul, min, max."},
      {"game.map({name = 'x', side = 4}):combine(game.map({name = 'y', side = 2}), 'add')",
       "maps must match to combine: 4 x 4 against 2 x 2"},
      {"game.map({name = 'x', side = 4}):blur(4)", "a blur radius of 4 is wider than a map 4 samples across"},
      {"game.map({name = 'x', side = 4}):clamp(1, 0)", "min > max, or either was NaN. min = 1.0, max = 0.0"},
      {"game.map({name = 'x', side = 4}):fill(game.map({name = 'y'}))",
       "map:fill wants a density, from game.density"},
      {"game.map({name = 'x', side = 4}):noise({seed = 0.5})", "a seed must be a whole number, not 0.5"},
      {"game.map({name = 'x', side = 4}):noise({seed = '7'})", "a seed must be an integer, not string"},
      {"game.map({name = 'x', side = 4}):heightmap({x = 1})", "`pos.z`"},
      {"(function() local m = game.map({name = 'inf', side = 2}) m:offset(1/0) "
       "return game.density({op = 'map', map = m}) end)()",
       "a `map` node's map holds no finite values to read"},
  };
  for (const auto& [expression, text] : refusals) {
    EXPECT_NE(error_of(expression).find(text), std::string::npos)
        << expression << " -> " << error_of(expression);
  }
  // A negative side and a scale that is not a number fall back to the defaults, whereas the zeros
  // in the table above are refused.
  EXPECT_EQ(run("game.map({name = 'big', side = -5, scale = 'big'}):side()"), "256");
  // A number is accepted as a name, although a table is not, and the fractional side is cut down
  // to 100.
  EXPECT_EQ(run("game.map({name = 7, side = 100.9}):side()"), "100");
  // The heightmap has 16 x 16 = 256 entries, one for each column of a chunk, whatever the side of
  // the map it is read from.
  EXPECT_EQ(run("game.map({name = 'x', side = 4}):heightmap({x = 0, z = 0}):len()"), "256");
}

TEST_F(GenMaps, MapsTravelBetweenVms) {
  ASSERT_TRUE(load("n", ""));
  // Both mods use the name `h`, so the entries can stay apart only if the mod is part of the key.
  // Returning 0 gives the helper a plain value to compare.
  ASSERT_EQ(run("(function() game.map({name = 'h', side = 2}):offset(4) return 0 end)()"), "0");
  ASSERT_EQ(eval("n", "(function() game.map({name = 'h', side = 3}) return 0 end)()"), "0");
  auto maps = vm_->take_maps();
  ASSERT_EQ(maps.size(), 2u);
  // The maps are sorted by mod so that the checks below do not depend on the order in which the VM
  // hands them over.
  std::sort(maps.begin(), maps.end(), [](const auto& a, const auto& b) { return a.mod_id < b.mod_id; });
  EXPECT_EQ(maps[0].mod_id, "m");
  EXPECT_EQ(maps[0].name, "h");
  // A side of 2 means 2 x 2 = 4 samples, each raised from 0 to 4 by the offset.
  EXPECT_EQ(maps[0].map.samples, std::vector<float>(4, 4.0f));
  EXPECT_EQ(maps[1].map.side, 3u);

  // Into a fresh VM: the stored geometry finds the loaded map, another makes a new one.
  make_vm(4u << 20, 1'000'000);
  ASSERT_TRUE(load("m", ""));
  // Just the map of `m` is loaded. Its script is empty, so a value of 4 read back below can come
  // from nowhere else.
  vm_->load_maps({maps[0]});
  // The map was created without a scale and so carries the default of 16. Spelling that out must
  // still match the stored geometry.
  EXPECT_EQ(run("game.density({op = 'map', map = game.map({name = 'h', side = 2, scale = 16})})"
                ":at(0, 0, 0, 0)"),
            "4.0");
  // Name and side still match but the scale does not, so a zero-filled map takes the place of the
  // loaded one.
  EXPECT_EQ(run("game.density({op = 'map', map = game.map({name = 'h', side = 2, scale = 8})})"
                ":at(0, 0, 0, 0)"),
            "0.0");
}

}  // namespace
}  // namespace orrvik_core::script

namespace orrvik_core::script {
namespace {

TEST_F(GenMaps, SharedSubtablesAreCountedNotExpanded) {
  // n_k = add(n_{k-1}, n_{k-1}) holds 2^(k+1) - 1 operations.
  const auto shared = [](int k) {
    return fmt::format(
        "(function() local n = {{op = 'x'}} for i = 1, {} do n = {{op = 'add', a = n, b = n}} "
        "end return game.density(n) end)()",
        k);
  };
  // For k = 20 the count is 2^21 - 1 = 2097151, reached from just 21 distinct tables. The size has
  // to be worked out before any expansion, or a tiny script could demand millions of operations.
  EXPECT_NE(error_of(shared(20)).find(
                "a density program may hold at most 4096 operations, not 2097151"),
            std::string::npos);
  // k = 63 gives 2^64 - 1, the largest count that 64 bits can hold, while its depth is still
  // within the limit. At k = 65 the depth check has to answer instead of the count.
  EXPECT_NE(error_of(shared(63)).find("not 18446744073709551615"), std::string::npos);
  EXPECT_NE(error_of(shared(65)).find("a density table may not nest more than 64 deep"),
            std::string::npos);
  // Sharing saves nothing in the compiled program: 11 tables become 2^11 - 1 = 2047 operations,
  // which is under the limit of 4096.
  EXPECT_EQ(run(fmt::format("{}:len()", shared(10))), "2047");
}

TEST_F(GenMaps, AStoredMapGeneratesTheSameChunkInAnotherVm) {
  // The script keeps building and generating apart. `build` shapes the map, while the generator
  // just asks for the same name and geometry, so a VM without the stored map would generate from a
  // zero-filled one. Both calls must spell the geometry identically.
  const std::string init = R"(
    function build()
      local m = game.map({name = 'h', side = 64, scale = 2, origin_x = -64, origin_z = -64})
      m:noise({seed = 9, octaves = 3, frequency = 0.05, amplitude = 12})
      m:blur(2)
      return 0
    end
    game.register_on_generate(function(b, p)
      local m = game.map({name = 'h', side = 64, scale = 2, origin_x = -64, origin_z = -64})
      b:fill_density(game.density({op = 'sub', a = {op = 'map', map = m}, b = {op = 'y'}}), 1)
    end))";
  make_vm(4u << 20, 1'000'000);
  ASSERT_TRUE(load("m", init));
  ASSERT_EQ(run("build()"), "0");
  auto first = vm_->generate_chunk("overworld", 5, {0, 0, 0}, 0);
  ASSERT_TRUE(first);

  // Through the world database's map rows and into a VM that never built it.
  ::orrvik_core::testing::TempDir db_dir;
  // The lambda returns a value, so it has to use EXPECT; gtest's ASSERT macros need a function
  // returning void. It also closes the database before the second VM is made.
  auto stored = [&]() -> std::vector<detgen::map::NamedMap> {
    auto db = persist::WorldDb::prepare_world_path(db_dir.path());
    EXPECT_TRUE(db);
    material::Registry registry;
    auto conn = persist::schema::open_connection(*db);
    EXPECT_TRUE(conn);
    auto world = persist::WorldDb::from_connection(std::move(*conn), *db, registry);
    EXPECT_TRUE(world);
    for (const auto& map : vm_->take_maps())
      EXPECT_TRUE(world->save_map(map.mod_id, map.name, map.map));
    auto maps = world->all_maps();
    EXPECT_TRUE(maps);
    return std::move(*maps);
  }();
  ASSERT_EQ(stored.size(), 1u);
  // Replacing the VM has to wait until its maps have been taken and saved, since the old one goes
  // away here.
  make_vm(4u << 20, 1'000'000);
  // `build` is deliberately not called this time, so the terrain can come only from the loaded
  // rows.
  ASSERT_TRUE(load("m", init));
  vm_->load_maps(std::move(stored));
  auto second = vm_->generate_chunk("overworld", 5, {0, 0, 0}, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->chunk.to_parts(), second->chunk.to_parts());
  // Two empty chunks would also compare equal, so this makes sure that the generator produced some
  // terrain.
  EXPECT_NE(first->chunk.to_parts(), Chunk::filled({0, 0, 0}, 0).to_parts());
}

}  // namespace
}  // namespace orrvik_core::script
