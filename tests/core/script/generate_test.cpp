// The generation call and the tint and fog questions over real mods: generators and
// callbacks are registered under the registry keys the registration functions use.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "core/base/log.h"
#include "core/world/chunk.h"
#include "core/base/codec.h"
#include "tests/core/script/mod_fixture.h"

namespace orrvik_core::script {
namespace {

// Fixture that wires Lua functions straight into the registry and then runs generation for one
// chunk. A test loads its mods, registers them with `hook` or `generator`, fills lookup tables
// with `set_registry`, and calls `make`. All of these act on the current `vm_`, so registrations
// last across the `make` calls of a test.
class Generate : public testing::ModFixture {
 protected:
  // Stores mod `mod`'s global function `fn` under registry `key`, and appends `mod` to
  // the sequence `list` when one is given, as the registration functions do.
  void hook(const std::string& mod, const std::string& fn, const std::string& key,
            const char* list = nullptr) {
    lua_State* L = vm_->state();
    ASSERT_TRUE(vm_->push_environment(mod));
    lua_getfield(L, -1, fn.c_str());
    ASSERT_TRUE(lua_isfunction(L, -1)) << fn;
    // Setting the field pops the function, which leaves just the mod's environment for the next
    // line to remove.
    lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
    lua_pop(L, 1);
    if (list == nullptr) return;
    // The list must already exist in the registry as a table, because this helper does not create
    // one. Appending at length + 1 keeps registration order and allows the same mod to appear
    // twice.
    lua_getfield(L, LUA_REGISTRYINDEX, list);
    lua_pushstring(L, mod.c_str());
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    lua_pop(L, 1);
  }
  void generator(const std::string& mod, const std::string& fn = "gen") {
    hook(mod, fn, fmt::format("orrvik.on_generate.{}", mod), "orrvik.generators");
  }
  // Sets registry[table][key] = value (a Lua expression evaluated in the state's globals).
  void set_registry(const std::string& table, const std::string& key, const std::string& value) {
    lua_State* L = vm_->state();
    // The chunk leaves its result on the stack. The value is Lua source, so a string needs its own
    // quotes, as in `'m'`, while `10` becomes a number.
    ASSERT_EQ(luaL_dostring(L, fmt::format("return {}", value).c_str()), LUA_OK);
    lua_getfield(L, LUA_REGISTRYINDEX, table.c_str());
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      // One reference is consumed by storing the new table in the registry, so a second is needed
      // to go on working with it.
      lua_pushvalue(L, -1);
      lua_setfield(L, LUA_REGISTRYINDEX, table.c_str());
    }
    // The stack holds the value with the table above it. Swapping them puts the value on top,
    // where `lua_setfield` expects it.
    lua_insert(L, -2);
    lua_setfield(L, -2, key.c_str());
    lua_pop(L, 1);
  }

  vm::GeneratedChunk make(std::string_view domain = "overworld", std::uint64_t seed = 7,
                          ChunkPos pos = {0, 0, 0}) {
    auto made = vm_->generate_chunk(domain, seed, pos, 0);
    EXPECT_TRUE(made) << made.error().message();
    // After a failed generation the caller still gets a chunk to read, filled with 65535, so the
    // test reports its failure instead of dereferencing an error. Checks for 0 or a small id then
    // fail as well.
    return made ? std::move(*made) : vm::GeneratedChunk{Chunk::filled(pos, 0xFFFF), {}};
  }
  // Reads the first of a block's 27 cells. That speaks for the whole block when it is uniform; for
  // shaped blocks or single sub-nodes, tests look at `block_cells` directly.
  static MaterialId at(const vm::GeneratedChunk& g, std::int32_t x, std::int32_t y, std::int32_t z) {
    return g.chunk.block_cells({x, y, z})[0];
  }
};

TEST_F(Generate, GeneratorsRunInRegistrationOrderOnOneBuffer) {
  ASSERT_TRUE(load("a", "function gen(b) b:set_block(0, 0, 0, 1) end"));
  ASSERT_TRUE(load("b", "function gen(b) b:set_block(0, 0, 0, 2) b:set_block(1, 0, 0, 2) end"));
  ASSERT_TRUE(load("c", "function gen(b, p) b:set_block(1, 0, 0, 3) "
                        "if p.x == 3 and p.y == -2 and p.z == 5 and p.seed == math.mininteger "
                        "and p.domain == 'overworld' then b:set_block(2, 0, 0, 9) end end"));
  for (const char* mod : {"a", "b", "c"}) generator(mod);
  // Lua integers are signed, so the seed 2^63 reaches the script as `math.mininteger`. Mod `c`
  // writes its 9 only if the seed, the position and the domain all arrive intact.
  const auto g = make("overworld", std::uint64_t{1} << 63, {3, -2, 5});
  // The last writer wins: `b` replaces the 1 from `a` here, and `c` replaces the 2 from `b` in the
  // next block.
  EXPECT_EQ(at(g, 0, 0, 0), 2);
  EXPECT_EQ(at(g, 1, 0, 0), 3);
  EXPECT_EQ(at(g, 2, 0, 0), 9);
  EXPECT_EQ(at(g, 3, 0, 0), 0);
  EXPECT_TRUE(g.fluid.is_dry());
}

TEST_F(Generate, AFailingGeneratorKeepsItsWritesAndOnlyDisablesItsMod) {
  ASSERT_TRUE(load("a", "function gen(b) b:set_block(0, 0, 0, 4) error('half done') end"));
  ASSERT_TRUE(load("b", "function gen(b) b:set_block(1, 0, 0, 5) end"));
  ASSERT_TRUE(load("c", "function gen(b) while true do end end"));
  for (const char* mod : {"a", "b", "c"}) generator(mod);
  // The capture has to exist before the generation call, or the messages counted below would be
  // missed.
  log::Capture capture;
  const auto g = make();
  // The write made before the error survives, and `b` still runs after `a` has failed.
  EXPECT_EQ(at(g, 0, 0, 0), 4);
  EXPECT_EQ(at(g, 1, 0, 0), 5);
  EXPECT_EQ(capture.count("disabling mod after generation failure"), 2u);
  EXPECT_TRUE(capture.contains("mod_id=a error=\"mod `a` errored in on_generate\""));
  EXPECT_TRUE(capture.contains("error=\"mod `c` exceeded its instruction budget in on_generate\""));
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"a", "c"}));
  // A faulted mod is skipped from then on.
  const auto again = make();
  // With `a` skipped, its block stays empty this time. The message count below stays at 2 because
  // a skipped mod is not reported again.
  EXPECT_EQ(at(again, 0, 0, 0), 0);
  EXPECT_EQ(at(again, 1, 0, 0), 5);
  EXPECT_EQ(capture.count("disabling mod after generation failure"), 2u);
}

TEST_F(Generate, DomainsTemplatesAndRepeatedRegistration) {
  ASSERT_TRUE(load("m", "n = 0 function gen(b, p) n = n + 1 b:set_block(n, 0, 0, 1) end "
                        "function ship(b, p) if p.domain == 'm:ship/17/x' then "
                        "b:set_block(0, 0, 0, 6) end end"));
  // Registering twice puts `m` in the list twice. Its global `n` goes from 0 to 1 to 2 within one
  // chunk, so blocks 1 and 2 are both written.
  generator("m");
  generator("m");  // registered twice: the one function runs twice
  // The domain's generator is stored under its template name, `m:ship`, and a second table maps
  // that name to the owning mod. A request for `m:ship/17/x` finds it by the part before the first
  // slash, while the script sees the full name in `p.domain`.
  hook("m", "ship", "orrvik.domain_generate.m:ship");
  set_registry("orrvik.domain_generators", "m:ship", "'m'");
  const auto over = make();
  EXPECT_EQ(at(over, 1, 0, 0), 1);
  EXPECT_EQ(at(over, 2, 0, 0), 1);
  EXPECT_EQ(at(make("m:ship/17/x"), 0, 0, 0), 6);
  // A domain with no generator is not an error: `make` expects success, and the blocks read here
  // are empty.
  const auto none = make("m:other");
  EXPECT_EQ(at(none, 0, 0, 0), 0);
  EXPECT_EQ(at(none, 1, 0, 0), 0);
}

TEST_F(Generate, AKeptHandleChangesNoLaterChunk) {
  // The first call stores its handle in a global, and the second fills that old handle with 8
  // while leaving its own buffer alone. A handle still tied to storage in use would make the 8
  // show up in the second chunk.
  ASSERT_TRUE(load("m", "function gen(b) if kept then kept:fill_all(8) else kept = b end end"));
  generator("m");
  make();
  const auto later = make();
  EXPECT_EQ(at(later, 5, 5, 5), 0);
}

// The generation call hands an expanded buffer's cells on to the next chunk; a handle kept
// past its call still reads as expanded and takes writes, and they reach no later chunk.
TEST_F(Generate, ALoopOfFillsEndsWithinTheBudget) {
  // The loop has no exit of its own, so the call returns only because the VM stops it, which marks
  // the mod as faulted.
  ASSERT_TRUE(load("m", "function gen(b) while true do b:fill_all(1) end end"));
  generator("m");
  (void)make();
  EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"m"});
}

// A kept handle can come to hold a chunk of cells outside Lua: keeping every buffer and
// writing cells into each runs into the memory cap instead of past it.
TEST_F(Generate, KeptHandlesCountAgainstTheMemoryCap) {
  ASSERT_TRUE(load("m",
                   "kept = {} function gen(b) kept[#kept + 1] = b "
                   "for _, k in ipairs(kept) do k:set_subnode(0, 0, 0, 1, 1, 1, 9) end end"));
  generator("m");
  // A chunk has 16 x 16 x 16 blocks of 27 cells, 110592 in all. At two bytes a cell, nineteen such
  // buffers pass 4 MiB, so forty rounds leave ample room to reach the cap, and the limit keeps the
  // test finite if it is never reached.
  for (int i = 0; i < 40 && vm_->faulted_mods().empty(); ++i) (void)make();
  EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"m"});
  EXPECT_LE(vm_->memory_used(), 4u << 20);
}

TEST_F(Generate, AKeptExpandedHandleStaysExpandedAndReachesNoLaterChunk) {
  // The asserts inside the script report through the fault list: one that fails raises an error
  // and disables the mod, which the last check of this test would catch.
  ASSERT_TRUE(load("m", R"(
    function gen(b)
      if kept then
        assert(kept:is_expanded())
        kept:set_subnode(0, 0, 0, 1, 1, 1, 9)
        kept:set_block(1, 0, 0, 9)
        assert(kept:is_expanded())
        b:set_subnode(5, 5, 5, 0, 0, 0, 3)
      else
        kept = b
        b:set_subnode(2, 2, 2, 0, 0, 0, 4)
      end
    end)"));
  generator("m");
  const auto first = make();
  EXPECT_EQ(first.chunk.block_cells({2, 2, 2})[0], 4);
  const auto later = make();
  EXPECT_EQ(later.chunk.block_cells({5, 5, 5})[0], 3);
  // The 4 from the first chunk must be gone, so storage that is handed on cannot carry old cells
  // with it.
  EXPECT_EQ(later.chunk.block_cells({2, 2, 2})[0], 0);
  // Cell 13 is the middle of the block, 1 + 3 + 9 for offset (1, 1, 1), where the kept handle
  // wrote its 9.
  EXPECT_EQ(later.chunk.block_cells({0, 0, 0})[13], 0);
  EXPECT_EQ(at(later, 1, 0, 0), 0);
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

TEST_F(Generate, ShapedBlocksAndTheBufferMethods) {
  // Material 10 is a slab (the lower nine cells), 11 registered as a whole block.
  set_registry("orrvik.blocks", "m:slab", "10");
  // 511 is 2^9 - 1, the lowest nine of a block's 27 cell bits. The 134217727 used for `m:full` is
  // 2^27 - 1, every cell set.
  set_registry("orrvik.block_rules", "m:slab", "{shape = 511, passable = true}");
  set_registry("orrvik.blocks", "m:full", "11");
  set_registry("orrvik.block_rules", "m:full", "{shape = 134217727}");
  set_registry("orrvik.fluid_ids", "m:water", "3");
  EXPECT_EQ(vm_->passable_materials(), (std::vector<MaterialId>{10}));
  // Material 11 is absent because a shape with all 27 bits set is no different from a plain block.
  EXPECT_EQ(vm_->whole_shapes(), (std::map<MaterialId, std::uint32_t>{{10, 511}}));
  // The script checks both kinds of refusal. World coordinates outside the chunk return false,
  // while bad local coordinates, materials and fluid names raise errors that `pcall` turns into
  // text to search. The x of 1.9 truncates to 1, and 65535 is the highest material accepted. The
  // writes checked afterwards come last, so a failed assert would leave them undone.
  ASSERT_TRUE(load("m", R"(
    function gen(b)
      b:set_block(0, 0, 0, 11)
      assert(not b:is_expanded())
      b:set_block(1.9, 0, 0, 10)
      assert(b:is_expanded())
      assert(b:set_world(-1, 0, 0, 5) == false)
      assert(b:set_subnode_world(-1, 0, 0, 5) == false)
      assert(select(2, pcall(b.set_block, b, 16, 0, 0, 1)):find('block (16, 0, 0) is outside the chunk', 1, true))
      assert(select(2, pcall(b.set_block, b, -1, 0, 0, 1)):find('bad argument #2', 1, true))
      assert(select(2, pcall(b.set_subnode, b, 16, 0, 0, 3, 0, 0, 1)):find('block (16, 0, 0)', 1, true))
      assert(select(2, pcall(b.set_subnode, b, 0, 0, 0, 3, 0, 0, 1)):find('sub-node (3, 0, 0) is outside the 3x3x3 block', 1, true))
      assert(select(2, pcall(b.set_block, b, 0, 0, 0, 65536)):find('bad argument #5', 1, true))
      assert(select(2, pcall(b.fill_fluid_below, b, 8, 'water')):find('no fluid called `water`', 1, true))
      assert(select(2, pcall(b.is_expanded, 5)):find("bad self to 'BufferHandle.is_expanded'", 1, true))
      b:set_subnode(2, 0, 0, 1, 1, 1, 12)
      b:set_block(3, 0, 0, 65535)
      b:fill_fluid_below(1, 'm:water')
    end)"));
  generator("m");
  const auto g = make();
  EXPECT_EQ(at(g, 0, 0, 0), 11);
  const auto slab = g.chunk.block_cells({1, 0, 0});
  // Placing the slab fills the cells whose bits are set in 511, numbers 0 to 8, and leaves the
  // other eighteen empty.
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(slab[i], i < 9 ? 10 : 0) << i;
  const auto cell = g.chunk.block_cells({2, 0, 0});
  EXPECT_EQ(cell[13], 12);
  EXPECT_EQ(cell[0], 0);
  EXPECT_EQ(at(g, 3, 0, 0), 65535);
  EXPECT_FALSE(g.fluid.is_dry());
}

// A frozen VM reads the registry lookups once for all its generation calls: new fluid ids
// still reach the next call, and a handle kept from before them keeps the ids it was made
// with and writes into no later chunk's fluid.
TEST_F(Generate, FrozenLookupsFollowTheFluidIdsAndKeptHandlesReachNoLaterChunk) {
  // The shape has to be registered before the freeze, since the lookups are read once from then
  // on.
  set_registry("orrvik.blocks", "m:slab", "10");
  set_registry("orrvik.block_rules", "m:slab", "{shape = 511}");
  // Each call tries to pour water up to level 8 and places a 5 at the origin if the fluid is
  // unknown, so that block tells whether the call knew the id. The handle from the first call
  // retries at level 16 and records its outcome in `kept_found`. `pcall` keeps these expected
  // refusals from faulting the mod.
  ASSERT_TRUE(load("m", R"(
    function gen(b)
      if kept then
        local found = pcall(kept.fill_fluid_below, kept, 16, 'm:water')
        kept:set_block(7, 7, 7, 10)
        kept_found = found
      else
        kept = b
      end
      if not pcall(b.fill_fluid_below, b, 8, 'm:water') then b:set_block(0, 0, 0, 5) end
      b:set_block(1, 0, 0, 10)
    end)"));
  generator("m");
  ASSERT_TRUE(vm_->freeze());
  const auto kept_found = [&] {
    lua_State* L = vm_->state();
    EXPECT_TRUE(vm_->push_environment("m"));
    lua_getfield(L, -1, "kept_found");
    // A third result, -1, marks that the script never set the variable, so a missing second call
    // is not mistaken for a refused fill.
    const int found = lua_isnil(L, -1) ? -1 : lua_toboolean(L, -1);
    lua_pop(L, 2);
    return found;
  };
  const auto dry = make();
  EXPECT_EQ(at(dry, 0, 0, 0), 5);
  EXPECT_TRUE(dry.fluid.is_dry());
  EXPECT_EQ(dry.chunk.block_cells({1, 0, 0})[0], 10);  // the slab's shape, read once frozen
  // Cell 26 lies outside the slab's nine cells, so its being empty shows that the shape was
  // applied and not a whole block.
  EXPECT_EQ(dry.chunk.block_cells({1, 0, 0})[26], 0);
  const std::pair<std::string, std::uint8_t> water[] = {{"m:water", 3}};
  vm_->set_fluid_ids(water);
  const auto wet = make();
  EXPECT_EQ(kept_found(), 0);  // the kept handle was made before the ids
  EXPECT_EQ(at(wet, 0, 0, 0), 0);
  // Filling below 8 wets y = 0 to 7, so 7 is the highest level with fluid and 8 must be dry.
  EXPECT_NE(wet.fluid.get(0, 7, 0), 0);
  EXPECT_EQ(wet.fluid.get(0, 8, 0), 0);   // the kept handle's level 16 reached no chunk
  EXPECT_EQ(at(wet, 7, 7, 7), 0);
  // Taking the ids away must also reach the next call, which finds the name unknown again and
  // places its marker block.
  vm_->set_fluid_ids({});
  const auto dry_again = make();
  EXPECT_EQ(at(dry_again, 0, 0, 0), 5);
  EXPECT_TRUE(dry_again.fluid.is_dry());
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

TEST_F(Generate, WorldWritesLandOnlyInTheirChunk) {
  // The same script runs for two neighbouring chunks, and each keeps only the writes that fall
  // inside it. The second write depends on the first having returned true, so it tests the return
  // value as well.
  ASSERT_TRUE(load("m", R"(
    function gen(b, p)
      local landed = b:set_world(-1, 0, 0, 1)
      if landed then b:set_world(-1, 1, 0, 2) end
      b:set_world(-0.5, 2, 0, 3)
      b:set_subnode_world(-1, 9, 0, 4)
      b:set_subnode_world(3, 12, 0, 4)
    end)"));
  generator("m");
  const auto west = make("overworld", 7, {-1, 0, 0});
  // Chunk -1 covers world x from -16 to -1, so x = -1 is its last column, local 15.
  EXPECT_EQ(at(west, 15, 0, 0), 1);
  EXPECT_EQ(at(west, 15, 1, 0), 2);
  EXPECT_EQ(at(west, 15, 2, 0), 0);  // -0.5 truncates to 0: the eastern chunk's
  // Sub-node x = -1 splits into block -1 and offset 2, since -1 = -1 * 3 + 2. Plain truncation
  // would give block 0, in the wrong chunk. Sub-node y = 9 is block 3 with offset 0.
  EXPECT_EQ(west.chunk.block_cells({15, 3, 0})[2], 4);  // offset (2, 0, 0)
  const auto east = make("overworld", 7, {0, 0, 0});
  EXPECT_EQ(at(east, 0, 2, 0), 3);
  // Sub-node (3, 12, 0) is block (1, 4, 0) at offset 0, because 3 / 3 = 1 and 12 / 3 = 4.
  EXPECT_EQ(east.chunk.block_cells({1, 4, 0})[0], 4);
}

TEST_F(Generate, HeightmapFills) {
  ASSERT_TRUE(load("m", R"(
    function gen(b, p)
      b:fill_below_heightmap(game.flat_heightmap(20), 1)
      b:fill_below_heightmap(game.flat_heightmap(p.y * 16 + 1), 2)
      assert(select(2, pcall(b.fill_below_heightmap, b, game.rng_stream(p, 'x'), 1)):find('Heightmap', 1, true))
    end)"));
  generator("m");
  const auto low = make("overworld", 7, {0, 1, 0});
  // This chunk starts at y = 16. Height 20 fills 16 to 19, local 0 to 3, with material 1. The
  // second height, 17, then overwrites local 0 with 2, so the order of the two fills matters.
  for (std::int32_t y = 0; y < 16; ++y) EXPECT_EQ(at(low, 4, y, 9), y == 0 ? 2 : y < 4 ? 1 : 0) << y;
  const auto high = make("overworld", 7, {0, 2, 0});
  // This chunk starts at y = 32, above height 20, so just the second fill, at height 33, reaches
  // its lowest layer.
  EXPECT_EQ(at(high, 4, 0, 9), 2);
  EXPECT_EQ(at(high, 4, 1, 9), 0);
}

TEST_F(Generate, ExtremeHeightsFillExactlyTheBlocksBelowThem) {
  ASSERT_TRUE(load("m", R"(
    function gen(b, p) b:fill_below_heightmap(game.flat_heightmap(p.x == 0 and 2147483647 or -2147483648), 1) end)"));
  generator("m");
  // The chunk starts at y = -80. The distance from there up to 2147483647 does not fit in 32
  // signed bits, so a wrapped subtraction would leave this block empty.
  EXPECT_EQ(at(make("overworld", 7, {0, -5, 0}), 0, 15, 0), 1);
  EXPECT_EQ(at(make("overworld", 7, {0, 100, 0}), 0, 0, 0), 1);
  // Even at y = -1600 the chunk lies far above the lowest possible height, so nothing is filled.
  EXPECT_EQ(at(make("overworld", 7, {1, -100, 0}), 0, 0, 0), 0);
}

// Adds helpers that ask the VM for one fixed chunk's tint and fog. Each expects the call itself to
// succeed and then unwraps the answer, so a test compares plain values.
class Places : public Generate {
 protected:
  void tinter(const std::string& mod, const std::string& body) {
    ASSERT_TRUE(load(mod, fmt::format("function tint(p) {0} end function fog(p) {0} end", body)));
  }
  std::array<std::uint8_t, 3> tint() {
    auto t = vm_->chunk_tint("overworld", 1, {0, 0, 0});
    EXPECT_TRUE(t);
    return t.value_or(std::array<std::uint8_t, 3>{});
  }
  std::optional<proto::ChunkFog> fog() {
    auto f = vm_->chunk_fog("overworld", 1, {0, 0, 0});
    EXPECT_TRUE(f);
    // The result nests an optional in a success-or-error value. An empty optional means no fog,
    // and an error also becomes empty after the check above has recorded it.
    return f.value_or(std::nullopt);
  }
};

TEST_F(Places, TintIsTheLastRealAnswer) {
  using Bytes = std::array<std::uint8_t, 3>;
  // With no tinter registered the answer is 128 in each channel, the byte that a factor of 1.0
  // maps to.
  EXPECT_EQ(tint(), (Bytes{128, 128, 128}));
  // A factor is multiplied by 128 and rounded: 0.85 gives 108.8, so 109, and 0.6 gives 76.8, so
  // 77. 2.5 would be 320 and stops at 255, while -1 stops at 0. NaN counts as 1.0, and a numeric
  // string is read as its number.
  const std::pair<const char*, Bytes> cases[] = {
      {"return 1.0, 0.85, 0.6", {128, 109, 77}},
      {"return 2.5, -1, 0", {255, 0, 0}},
      {"return 0/0, '0.5', 1", {128, 64, 128}},
  };
  int n = 0;
  for (const auto& [body, bytes] : cases) {
    const std::string mod = fmt::format("t{}", n++);
    ASSERT_TRUE(load(mod, fmt::format("function tint(p) {} end", body)));
    hook(mod, "tint", fmt::format("orrvik.chunk_tint.{}", mod), "orrvik.chunk_tinters");
    // Earlier tinters stay registered, so a match here also shows that the newest one overrides
    // them.
    EXPECT_EQ(tint(), bytes) << body;
  }
  // No opinion leaves the answer; a wrong shape faults only its mod.
  ASSERT_TRUE(load("quiet", "function tint(p) return nil, 1, 1 end"));
  hook("quiet", "tint", "orrvik.chunk_tint.quiet", "orrvik.chunk_tinters");
  ASSERT_TRUE(load("two", "function tint(p) return 1, 1 end"));
  hook("two", "tint", "orrvik.chunk_tint.two", "orrvik.chunk_tinters");
  log::Capture capture;
  // The answer is still that of the last case. `quiet` passes by giving nil first, and `two` is
  // refused for returning two values.
  EXPECT_EQ(tint(), (Bytes{128, 64, 128}));
  EXPECT_TRUE(capture.contains(
      "disabling mod after a chunk_tint answer that is not one; the place keeps its looks "
      "mod_id=two error=\"a tint is three numbers, r, g, b: "));
  EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"two"});
}

TEST_F(Places, FogAnswersAndTheirRefusals) {
  EXPECT_EQ(fog(), std::nullopt);
  // Colours scale by 255 and truncate, so 0.5 becomes 127, and a NaN colour becomes 255.
  // Visibility is held between 1 and 65535. Top and bottom round down, which takes 70.9 to 70 and
  // -0.5 to -1, and a NaN bottom counts as not given.
  const std::pair<const char*, proto::ChunkFog> cases[] = {
      {"return {visibility = 20}", {{255, 255, 255}, 20, std::nullopt, std::nullopt}},
      {"return {visibility = 0.5, r = 0.5, g = 0/0, b = -1}", {{127, 255, 0}, 1, std::nullopt, std::nullopt}},
      {"return {visibility = 100000, top = 70.9, bottom = -0.5}", {{255, 255, 255}, 65535, 70, -1}},
      {"return {visibility = '20', bottom = 0/0}", {{255, 255, 255}, 20, std::nullopt, std::nullopt}},
  };
  int n = 0;
  for (const auto& [body, expected] : cases) {
    const std::string mod = fmt::format("f{}", n++);
    ASSERT_TRUE(load(mod, fmt::format("function fog(p) {} end", body)));
    hook(mod, "fog", fmt::format("orrvik.chunk_fog.{}", mod), "orrvik.chunk_foggers");
    EXPECT_EQ(fog(), expected) << body;
  }
  // As the chunk message carries them: the optional fog's tag, colour, visibility, top
  // and bottom.
  const auto wire = [&](const char* body) {
    const std::string mod = fmt::format("w{}", n++);
    EXPECT_TRUE(load(mod, fmt::format("function fog(p) {} end", body)));
    hook(mod, "fog", fmt::format("orrvik.chunk_fog.{}", mod), "orrvik.chunk_foggers");
    std::string hex;
    for (const std::uint8_t b : proto::encode_to_vec(fog())) hex += fmt::format("{:02x} ", b);
    return hex;
  };
  // 01 marks a fog as present, ff ff ff is the default white, 14 is 20 in hex, and the two zeros
  // say that there is no top and no bottom.
  EXPECT_EQ(wire("return {visibility = 20}"), "01 ff ff ff 14 00 00 ");
  // After the 01 that marks the top as present, 8c 01 is a varint: 12 + 128 = 140, the zigzag form
  // of 70.
  EXPECT_EQ(wire("return {visibility = 20, top = 70.9}"), "01 ff ff ff 14 01 8c 01 00 ");
  const std::pair<const char*, const char*> refusals[] = {
      {"return {}", "a fog needs a `visibility`: how many blocks a player sees into it"},
      {"return 5", "a fog is a table with a `visibility`, or nil for none"},
      {"return false", "a fog is a table with a `visibility`, or nil for none"},
      {"return {visibility = 3, top = {}}", "a fog's `top` is a number"},
      {"error('no')", "mod `bad4` errored in chunk_fog"},
  };
  // The names restart at `bad0` because the last row's message contains `bad4`. Moving or
  // inserting rows means updating that text.
  n = 0;
  log::Capture capture;
  for (const auto& [body, text] : refusals) {
    const std::string mod = fmt::format("bad{}", n++);
    ASSERT_TRUE(load(mod, fmt::format("function fog(p) {} end", body)));
    hook(mod, "fog", fmt::format("orrvik.chunk_fog.{}", mod), "orrvik.chunk_foggers");
    // The last good answer, from the second `wire` call, has to survive each refusal. The row with
    // visibility 3 shows that a bad field rejects the whole table, not just that field.
    EXPECT_EQ(fog(), (proto::ChunkFog{{255, 255, 255}, 20, 70, std::nullopt})) << body;
    EXPECT_TRUE(capture.contains(text)) << body;
  }
  EXPECT_TRUE(capture.contains("disabling mod after a chunk_fog failure; the place keeps its looks"));
}

}  // namespace
}  // namespace orrvik_core::script
