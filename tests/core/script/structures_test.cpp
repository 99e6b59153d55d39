// Structures from Lua: the buffer handle's layers, cover, palette, scatter and terraced
// fluid methods inside a generator; `game.schematic`, `game.schematic_shapes` and their
// refusals; `game.stamp_schematic` against a stand-in plan service that queues at most 8.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "core/detgen/buffer.h"
#include "core/detgen/shapes.h"
#include "core/world/domain_access.h"
#include "core/rules/plan_access.h"
#include "tests/core/script/mod_fixture.h"
#include "tests/core/support/refusing_domains.h"

namespace orrvik_core::script {
namespace {

/// The plan service's queue: accepts while at most 7 stampings wait.
struct QueuePlans : plan::Access {
  // Holds one accepted call. The domain is stored as a string of its own because the caller passes
  // only a view, which may not outlive the call.
  struct Stamping {
    std::string domain;
    BlockPos root;
    std::vector<plan::StampBlock> blocks;
  };
  // Left public so that a test can read what arrived and play the service's part: popping the
  // front stands for one finished stamping, clearing it for all of them.
  std::deque<Stamping> queue;
  // This and the other overrides down to `stamp` give fixed answers and leave the queue alone, so
  // a queue entry can only have come through `stamp_schematic`.
  std::expected<plan::Plan, plan::PlanError> capture(std::string_view, BlockPos,
                                                     BlockPos) override {
    return plan::Plan{};
  }
  bool save(std::string_view, std::string_view, const plan::Plan&) override { return false; }
  std::optional<plan::Plan> load(std::string_view, std::string_view) override { return {}; }
  std::vector<std::string> names(std::string_view) override { return {}; }
  bool forget(std::string_view, std::string_view) override { return false; }
  bool stamp(std::string_view, BlockPos, plan::Plan) override { return false; }
  // Answers true when the stamping was queued and false when the queue is full. A full queue is an
  // ordinary answer here, not an error, and the Lua side has to pass it on as `false`.
  bool stamp_schematic(std::string_view domain, BlockPos root,
                       std::vector<plan::StampBlock> blocks) override {
    // Tested before the push, so a refused call leaves the queue as it was: with 7 waiting the
    // call is taken and makes 8, with 8 waiting it is turned away.
    if (queue.size() >= 8) return false;
    queue.push_back({std::string(domain), root, std::move(blocks)});
    return true;
  }
};

// Knows exactly two domains, which lets the stamping test tell an existing id (`m:moon`) from one
// that names nothing (`m:mars`). All else is inherited from the refusing base.
struct Domains : orrvik_core::testing::RefusingDomains {
  bool exists(std::string_view id) override { return id == "overworld" || id == "m:moon"; }
};

// Runs Lua through the fixture's VM. A generator test calls `generator` first, then `make`, then
// reads blocks with `at` and ends on `failure`; the other tests load a mod and evaluate single
// expressions in it.
class Structures : public testing::ModFixture {
 protected:
  // The base set-up has to run first, since the registry entry is written into the state of `vm_`.
  void SetUp() override {
    ModFixture::SetUp();
    lua_State* L = vm_->state();
    // The fluid ids as `set_fluid_ids` records them.
    lua_newtable(L);
    // Fluid `m:water` gets id 3. Each `lua_setfield` pops the value it stores, first the id and
    // then the table itself, so the stack ends at the height it started from.
    lua_pushinteger(L, 3);
    lua_setfield(L, -2, "m:water");
    lua_setfield(L, LUA_REGISTRYINDEX, "orrvik.fluid_ids");
  }
  /// Loads mod m with `init` and registers its global `gen` as a generator; a failure of
  /// `gen` is kept in the global `failure` (and raised on).
  void generator(const std::string& init) {
    // The appended Lua keeps the mod's `gen` in a local before redefining the global, so the
    // wrapper calls the original and not itself. It raises the error again after recording it, so
    // generation still sees the failure. `ASSERT_TRUE` returns from this helper only; the calling
    // test goes on.
    ASSERT_TRUE(load("m", init + R"(
      local body = gen
      function gen(b) local ok, e = pcall(body, b) if not ok then failure = e error(e) end end)"));
    lua_State* L = vm_->state();
    // The mod's globals live in its own environment table, not in Lua's global table, so `gen`
    // must be looked up there. The lookup happens after the load and therefore finds the wrapper.
    ASSERT_TRUE(vm_->push_environment("m"));
    lua_getfield(L, -1, "gen");
    // Pops the function, leaving only the environment for the pop that follows. The key ends in
    // the mod's id, which must match the id appended to the generators list below.
    lua_setfield(L, LUA_REGISTRYINDEX, "orrvik.on_generate.m");
    lua_pop(L, 1);
    // The list must already be in the registry as a table, because the raw calls below index it
    // directly.
    lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.generators");
    lua_pushstring(L, "m");
    // With the string on top, the list sits at -2 both for the length and for the store. Writing
    // at length plus one appends, so ids already in the list keep their places; in an empty list
    // "m" becomes entry 1.
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    lua_pop(L, 1);
  }
  /// What `gen` failed with, or nothing.
  std::string failure() {
    lua_State* L = vm_->state();
    if (!vm_->push_environment("m")) return "no environment";
    lua_getfield(L, -1, "failure");
    // The text is copied into a `std::string` before the pop, since Lua's pointer is only good
    // while the value is still reachable. An unset `failure` is nil and gives the empty string.
    std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    // Two values go: `failure` and the environment beneath it.
    lua_pop(L, 2);
    return text;
  }
  // Generates one overworld chunk by running the registered generators. The 7 must stay equal to
  // the 7 handed to `buffer.scatter` in the seam test, or the Lua and native chunks would scatter
  // differently.
  vm::GeneratedChunk make(ChunkPos pos = {0, 0, 0}) {
    auto made = vm_->generate_chunk("overworld", 7, pos, 0);
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }
  // Reads cell 0 of the block's 27 only. That speaks for the whole block where a fill wrote it
  // whole; for a partly filled block, such as one holding the thin cover, it tells about that one
  // cell.
  static MaterialId at(const vm::GeneratedChunk& g, std::int32_t x, std::int32_t y,
                       std::int32_t z) {
    return g.chunk.block_cells({x, y, z})[0];
  }
  // Evaluates each expression in mod `id` and looks for `text` anywhere in the error, so a case
  // may give just the telling part of a message. A mismatch does not stop the loop, and the output
  // names the expression and the answer it got.
  void expect_errors(const std::string& id,
                     std::initializer_list<std::pair<std::string, std::string>> cases) {
    for (const auto& [expression, text] : cases) {
      const std::string answer = error_of(id, expression);
      EXPECT_NE(answer.find(text), std::string::npos) << expression << " -> " << answer;
    }
  }
};

// Lua prelude: densities and a generator that records whether every check passed.
constexpr const char* kPrelude = R"(
  ground = game.density({op = 'sub', a = {op = 'const', value = 8}, b = {op = 'y'}})
  zero = game.density({op = 'const', value = 0})
  one = game.density({op = 'const', value = 1})
  function refused(f, ...)
    local ok, e = pcall(f, ...)
    assert(not ok, 'no error')
    return e
  end
  function has(text, part) assert(text:find(part, 1, true), text) end
)";

// The three fills build on one another: the palette makes the ground, the layer recolours its top
// block and the cover stands on that. Refused calls are mixed in between, so the block checks at
// the end would also show a refused call that had written something there.
TEST_F(Structures, LayersCoverAndPalette) {
  // `ground` is 8 − y, positive below height 8 and falling by 1 per block. `refused` fails if the
  // call succeeds, and `has` searches for plain text, so brackets and dots in a message are not
  // read as a pattern. A failed check raises inside `gen` and ends up in `failure`.
  generator(std::string(kPrelude) + R"(
    function gen(b)
      -- A palette of three bands given in descending order: sorted, then filled.
      b:fill_palette(ground, {{above = 4, material = 3}, {above = 0, material = 2}})
      has(refused(b.fill_palette, b, ground, {}), 'fill_palette: a palette needs at least one band')
      local many = {}
      for i = 1, 17 do many[i] = {above = i, material = 2} end
      has(refused(b.fill_palette, b, ground, many), 'fill_palette: a palette may hold at most 16 bands, not 17')
      has(refused(b.fill_palette, b, ground, {{above = 1, material = 2}, {above = 1.0, material = 3}}),
          'fill_palette: two palette bands share the threshold 1')
      has(refused(b.fill_palette, b, ground, {{above = 0/0, material = 2}}), 'fill_palette: a palette threshold is not a number')
      has(refused(b.fill_palette, b, ground, {{above = 1}}), 'fill_palette: every band is `{ above = <number>, material = <id> }`')
      has(refused(b.fill_palette, b, ground, {{material = 2}}), 'fill_palette: every band is')
      -- A bad detail is reported only once the bands have passed.
      has(refused(b.fill_palette, b, ground, {}, {detail = 'rough'}), 'a palette needs at least one band')
      has(refused(b.fill_palette, b, ground, {{above = 0, material = 2}}, {detail = 'rough'}), "`detail` is 'sampled' or 'smooth', not `rough`")
      has(refused(b.fill_palette, b, game.flat_heightmap(3), {{above = 0, material = 2}}), 'expected DensityHandle, got Heightmap')
      -- Layers: the top block of every column (depth 0 to 1) becomes 5; `from` defaults to 0,
      -- also when it is a table.
      has(refused(b.fill_layers, b, one, one, {}), 'fill_layers: no layers')
      has(refused(b.fill_layers, b, game.flat_heightmap(1), one, {{material = 5, code = -1, to = 1}}), 'fill_layers: `depth` is not a density')
      has(refused(b.fill_layers, b, one, game.flat_heightmap(1), {{material = 5, code = -1, to = 1}}), 'fill_layers: `code` is not a density')
      has(refused(b.fill_layers, b, ground, zero, {{code = -1, to = 1}}), 'fill_layers: a layer needs a numeric `material`')
      has(refused(b.fill_layers, b, ground, zero, {{material = 5, code = 'x', to = 1}}), 'fill_layers: a layer needs an integer `code`')
      has(refused(b.fill_layers, b, ground, zero, {{material = 5, code = 0}}), 'fill_layers: a layer needs a `to` depth')
      has(refused(b.fill_layers, b, ground, zero, {5}), 'bad argument #4')
      b:fill_layers(ground, zero, {{material = 5, code = -1, from = {}, to = 1}})
      -- Cover: a one-cell run of 6 on every surface; `cells` outside 1..9 writes nothing.
      has(refused(b.fill_cover, b, 6, {cells = 10}), 'fill_cover: `cells` is 1 to 9, not 10')
      has(refused(b.fill_cover, b, 6, {cells = 0}), 'fill_cover: `cells` is 1 to 9, not 0')
      has(refused(b.fill_cover, b, 6, {take = 5}), 'bad argument #3')
      has(refused(b.fill_cover, b, 6, {take = game.flat_heightmap(1)}), 'fill_cover: `take` is not a density')
      b:fill_cover(6)
    end)");
  // The Lua body runs here, not when `generator` registers it, so its checks have no result before
  // this call.
  const auto g = make();
  EXPECT_EQ(at(g, 0, 0, 0), 3);  // value 7.x: above 4
  // The last block of the upper band: its cells lie between heights 3 and 4, where 8 − y is still
  // above 4. One block higher the value drops below 4 and the lower band takes over.
  EXPECT_EQ(at(g, 0, 3, 0), 3);
  EXPECT_EQ(at(g, 0, 4, 0), 2);  // 3.x: above 0 only
  EXPECT_EQ(at(g, 0, 7, 0), 5);  // the surface layer
  EXPECT_EQ(at(g, 0, 8, 0), 6);  // the cover stands on the surface
  // The cover is one cell high and stays within block 8, so the block above it is still empty.
  EXPECT_EQ(at(g, 0, 9, 0), 0);
  // Block checks alone would miss a refusal with the wrong wording; an empty text shows that every
  // check in `gen` passed.
  EXPECT_EQ(failure(), "");
}

// This generator never fills any ground: `depth` merely tells `scatter` where the surface would
// be. So a 9 found in the chunk was written by a post, and of all the scatter calls just the one
// with `chance = 2` places any.
TEST_F(Structures, ScatterAndTerracedFluidFromLua) {
  // The post is two whole blocks, one above the other; mask 134217727 is 2^27 − 1, all 27 cells
  // set. It is built once at load time and reused by each call in `gen`. The expected 16 comes
  // from (16 / 4) × (16 / 4) squares with one post each.
  generator(std::string(kPrelude) + R"(
    post = game.schematic({{0, 0, 0, 9, 134217727}, {0, 1, 0, 9, 134217727}})
    function gen(b)
      assert(b:scatter({depth = ground, schematics = {}}) == 0)
      has(refused(b.scatter, b, {schematics = {post}}), 'scatter: `depth` is the terrain density')
      has(refused(b.scatter, b, {depth = game.flat_heightmap(1), schematics = {post}}), 'scatter: `depth` is not a density')
      has(refused(b.scatter, b, {depth = ground, stand = 5, schematics = {post}}), 'bad argument #2')
      has(refused(b.scatter, b, {depth = ground, stand = game.flat_heightmap(1), schematics = {post}}), 'scatter: `stand` is not a density')
      has(refused(b.scatter, b, {depth = ground}), 'scatter: `schematics` is a list from game.schematic')
      has(refused(b.scatter, b, {depth = ground, schematics = {post, 5}}), 'scatter: `schematics` is a list from game.schematic')
      has(refused(b.scatter, b, {depth = ground, schematics = {ground}}), 'scatter: every schematic comes from game.schematic')
      has(refused(b.scatter, b, {depth = ground, schematics = {post}, cell = 0}), 'scatter: `cell` is 1 to 64 blocks, not 0')
      has(refused(b.scatter, b, {depth = ground, schematics = {post}, cell = 65}), 'scatter: `cell` is 1 to 64 blocks, not 65')
      assert(b:scatter({depth = ground, schematics = {post}, chance = -1}) == 0)
      -- Default squares of 4: 16 in the chunk, all taken with a chance of 2.
      assert(b:scatter({depth = ground, schematics = {post}, chance = 2, salt = 5}) == 16)
      assert(b:scatter({depth = ground, schematics = {post}, stand = zero, chance = 1}) == 0)
      -- Terraced fluid.
      has(refused(b.fill_fluid_terraced, b, {fluid = 'm:water'}), 'fill_fluid_terraced: `level` is a density of world heights')
      has(refused(b.fill_fluid_terraced, b, {level = game.flat_heightmap(1), fluid = 'm:water'}), 'fill_fluid_terraced: `level` is not a density')
      has(refused(b.fill_fluid_terraced, b, {level = ground, within = game.flat_heightmap(1), fluid = 'm:water'}), 'fill_fluid_terraced: `within` is not a density')
      has(refused(b.fill_fluid_terraced, b, {level = ground, within = 3, fluid = 'm:water'}), 'bad argument #2')
      has(refused(b.fill_fluid_terraced, b, {level = ground}), "fill_fluid_terraced: `fluid` is a fluid's full id")
      has(refused(b.fill_fluid_terraced, b, {level = ground, fluid = 'water'}), 'no fluid called `water`')
      has(refused(b.fill_fluid_terraced, b, {level = ground, fluid = 'm:water', lip = 70000}), 'bad argument #2')
      level = game.density({op = 'const', value = 12})
      assert(b:fill_fluid_terraced({level = level, fluid = 'm:water'}) == 0)
    end)");
  const auto g = make();
  int posts = 0;
  // Counts the columns holding both halves of a post, adding each true comparison as 1. A post cut
  // short or placed a block too high or low would not count.
  for (int z = 0; z < 16; ++z)
    for (int x = 0; x < 16; ++x) posts += at(g, x, 7, z) == 9 && at(g, x, 8, z) == 9;
  EXPECT_EQ(posts, 16);  // the ground's top solid block is 7; sink 1 puts the root at 7
  // The terraced fill is the only call that gets as far as writing fluid, its level 12 being above
  // the posts. `m:water` resolves through the id table written in `SetUp`.
  EXPECT_FALSE(g.fluid.is_dry());
  EXPECT_EQ(failure(), "");
}

// A tree near a chunk border belongs partly to both chunks, and each chunk must work out its share
// without the other. The test makes the two neighbours in both orders and compares them with each
// other and with a native run.
TEST_F(Structures, AScatteredShapesTreeHasNoSeams) {
  // The crown reaches 2.5 blocks from the trunk's centre, so it can hang over a border. Squares of
  // 6 do not divide a chunk's 16 blocks, so the square grid cannot line up with both sides of a
  // chunk either.
  generator(std::string(kPrelude) + R"(
    tree = game.schematic_shapes({
      {kind = 'path', material = 20, priority = 1, points = {{0.5, 0, 0.5, 0.45}, {0.5, 5, 0.5, 0.3}}},
      {kind = 'ellipsoid', material = 21, centre = {0.5, 5.5, 0.5}, radii = {2.5, 2, 2.5}, rough = 0.2},
    })
    function gen(b) b:scatter({depth = ground, schematics = {tree}, cell = 6, chance = 0.8, salt = 2}) end)");
  // The same tree and scatter natively: each chunk's blocks must match, in either order.
  using detgen::shapes::Shape;
  // Must mirror the Lua table value for value, including what Lua leaves out: the path has no
  // `rough` and the ellipsoid no `priority`, and both are written as 0 here. Changing one side
  // alone breaks the native comparison.
  const Shape shapes[] = {
      Shape{Shape::Path{{{0.5, 0, 0.5, 0.45}, {0.5, 5, 0.5, 0.3}}, 0}, 20, 1},
      Shape{Shape::Ellipsoid{{0.5, 5.5, 0.5}, {2.5, 2, 2.5}, 0.2}, 21, 0},
  };
  const detgen::Schematic tree = detgen::shapes::rasterise(shapes);
  // The operations are in postfix order: push 8, push the coordinate of axis 1, which is y, then
  // subtract. The result is 8 − y, the same as `ground` in the prelude.
  const auto ground = detgen::density::Density::compile(
      {detgen::density::Op::Const{8}, detgen::density::Op::Coord{1}, detgen::density::Op::Sub{}});
  ASSERT_TRUE(ground);
  detgen::buffer::ScatterSpec spec;
  // The spec only points at the density and the tree, so both locals must outlive every `scatter`
  // call made with it.
  spec.depth = &*ground;
  spec.schematics = {&tree};
  spec.cell = 6;
  // Lua holds 0.8 as a double while the spec takes a float, so the same narrowing is spelled out
  // here.
  spec.chance = static_cast<float>(0.8);
  spec.salt = 2;
  const ChunkPos a{0, 0, 0}, b{1, 0, 0};
  // Builds each chunk in a fresh buffer, so nothing can carry over from one to the next, and
  // returns the same parts form that the Lua chunks are compared in.
  const auto native = [&](ChunkPos pos) {
    detgen::buffer::ChunkBuffer buffer(pos);
    EXPECT_TRUE(buffer.scatter(7, spec));
    return buffer.to_chunk().to_parts();
  };
  // The order is a, b, b, a, all on one VM: a is made before and after b, and b is made following
  // a and again before the last a. State kept between chunks would make a pair differ.
  const auto first_a = make(a).chunk.to_parts();
  const auto then_b = make(b).chunk.to_parts();
  const auto first_b = make(b).chunk.to_parts();
  const auto then_a = make(a).chunk.to_parts();
  EXPECT_EQ(first_a, then_a);
  EXPECT_EQ(first_b, then_b);
  // Agreement between the two orders would also hold if Lua were wrong the same way each time; the
  // native chunks rule that out.
  EXPECT_EQ(first_a, native(a));
  EXPECT_EQ(first_b, native(b));
  EXPECT_EQ(failure(), "");
}

TEST_F(Structures, SchematicsFromBlocks) {
  // An empty mod is enough: the load gives `eval` and `error_of` an environment named "m" to run
  // in.
  ASSERT_TRUE(load("m", ""));
  // Two identical entries still count as 2, so `game.schematic` does not merge duplicates.
  EXPECT_EQ(eval("m", "game.schematic({{1, 2, 3, 4, 134217727}, {1, 2, 3, 4, 134217727}}):len()"),
            "2");
  // Fractional offsets and a numeric string are accepted. Just the count is checked, not which
  // block they land on.
  EXPECT_EQ(eval("m", "game.schematic({{1.5, -1.5, '3', 4, 1}}):len()"), "1");
  const std::string missing = "schematic: every block is `{dx, dy, dz, material, mask}`; entry ";
  // The numbers sit at or just past the limits: 134217728 is 2^27, the first bit beyond the 27
  // cells; 2^31 and -2147483649 are one outside the signed 32-bit range on either side; 65537 does
  // not fit in 16 bits.
  expect_errors(
      "m",
      {
          {"game.schematic({})", "schematic: no blocks"},
          {"game.schematic(5)", "bad argument #1 to 'schematic'"},
          {"game.schematic({5})", "bad argument #1 to 'schematic'"},
          {"game.schematic({{1, 2, 3, 4}})", missing + "5 (mask) is missing or not an integer"},
          {"game.schematic({{1, 2, 3, 4, 0}})",
           "schematic: a block's mask is a 27-bit cell mask, at least one cell"},
          {"game.schematic({{1, 2, 3, 4, 134217728}})", "a block's mask is a 27-bit cell mask"},
          {"game.schematic({{{}, 2, 3, 4, 1}})", missing + "1 (dx) is missing"},
          {"game.schematic({{true, 2, 3, 4, 1}})", missing + "1 (dx)"},
          {"game.schematic({{0/0, 2, 3, 4, 1}})", missing + "1 (dx)"},
          // No silent narrowing: an offset past 32 bits or a material past 16 bits is refused.
          {"game.schematic({{2^31, 2, 3, 4, 1}})", missing + "1 (dx)"},
          {"game.schematic({{1, 2, -2147483649, 4, 1}})", missing + "3 (dz)"},
          {"game.schematic({{1, 2, 3, 65537, 1}})", missing + "4 (material)"},
          // The mask is checked before the offsets.
          {"game.schematic({{{}, 2, 3, 4, 0}})", "a block's mask is a 27-bit cell mask"},
      });
}

TEST_F(Structures, SchematicsFromShapes) {
  ASSERT_TRUE(load("m", ""));
  // All 27 cells of one block in one material come out as a single entry, since entries count
  // block and material pairs, not cells.
  EXPECT_EQ(eval("m",
                 "game.schematic_shapes({{kind = 'cells', material = 3, at = {0, 0, 0}, mask = "
                 "134217727}}):len()"),
            "1");
  // Wood and leaves splitting one block: two entries.
  EXPECT_EQ(eval("m",
                 "game.schematic_shapes({{kind = 'cells', material = 3, at = {0, 0, 0}, mask = 7}, "
                 "{kind = 'cells', material = 4, at = {0, 0, 0}, mask = 8}}):len()"),
            "2");
  // A cell is a third of a block wide, so a radius of 1/6 around the block's centre spans exactly
  // the middle cell. Even a shape this small must yield an entry.
  EXPECT_EQ(
      eval("m",
           "game.schematic_shapes({{kind = 'ellipsoid', material = 3, centre = {0.5, 0.5, 0.5}, "
           "radii = {1/6, 1/6, 1/6}}}):len()"),
      "1");
  // With radius 0.4 the path spans heights 0.1 to 3.9, touching blocks 0 to 3, and 0.1 to 0.9
  // sideways, so it stays in one column: 4 entries.
  EXPECT_EQ(
      eval("m",
           "game.schematic_shapes({{kind = 'path', material = 3, points = {{0.5, 0.5, 0.5, 0.4}, "
           "{0.5, 3.5, 0.5, 0.4}}}}):len()"),
      "4");
  // A valid shape with its trailing comma, put in front of a bad one so that the reported number
  // must be 2 or 3 and cannot be a fixed 1.
  const std::string ok = "{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 1}, ";
  // A mask of 0 passes the shape's own check and fails later for covering no cell, just like an
  // empty list; -1 is refused at once. The size limit is 2^24 cells: the path of radius 100 needs
  // a box about 600 cells a side, some 216 million.
  expect_errors(
      "m",
      {
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = "
           "{1, 0, 1}}})",
           "schematic_shapes: shape 1: every radius is above zero"},
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = "
           "{1, 0/0, 1}}})",
           "shape 1: every radius is above zero"},
          {"game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0, 1}}}})",
           "schematic_shapes: shape 1: a path needs two points at least"},
          {"game.schematic_shapes({{kind = 'sphere', material = 1}})",
           "schematic_shapes: shape 1: no shape called `sphere`"},
          {"game.schematic_shapes({{material = 1}})",
           R"(schematic_shapes: shape 1: `kind` is "path", "ellipsoid" or "cells")"},
          {"game.schematic_shapes({" + ok + ok + "{kind = 'cube', material = 1}})",
           "schematic_shapes: shape 3: no shape called `cube`"},
          {"game.schematic_shapes({{kind = 'cells', material = 70000}})",
           "schematic_shapes: shape 1: `material` is a block id"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, priority = {}}})",
           "bad argument #1 to 'schematic_shapes'"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, rough = {}}})",
           "bad argument #1 to 'schematic_shapes'"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0}, mask = 1}})",
           "schematic_shapes: shape 1: `at` is three numbers"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, at = 5, mask = 1}})",
           "shape 1: `at` is three numbers"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0, 0}, mask = -1}})",
           "shape 1: `mask` is a 27-bit cell mask"},
          {"game.schematic_shapes({{kind = 'path', material = 1, points = 3}})",
           "shape 1: `points` is a list"},
          {"game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0}, {1, 1, 1, "
           "1}}}})",
           "shape 1: every point is `{x, y, z, r}`"},
          {"game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 0}})",
           "schematic_shapes: the shapes cover no cell"},
          {"game.schematic_shapes({})", "schematic_shapes: the shapes cover no cell"},
          // Hostile shapes fail fast: non-finite numbers, huge boxes, blocks past 32 bits.
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {1/0, 0, 0}, radii "
           "= {1, 1, 1}}})",
           "schematic_shapes: shape 1: `centre` and `radii` are finite numbers"},
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = "
           "{1/0, 1, 1}}})",
           "shape 1: `centre` and `radii` are finite numbers"},
          {"game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0, 1}, {0, 0/0, "
           "0, 1}}}})",
           "shape 1: every point's coordinates and radius are finite"},
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = "
           "{1e6, 1e6, 1e6}}})",
           "schematic_shapes: shape 1: with this shape the boxes to rasterise hold over 16777216 "
           "cells"},
          {"game.schematic_shapes({" + ok +
               "{kind = 'path', material = 1, points = {{0, 0, 0, 100}, {0, 0, 0, 100}}}})",
           "schematic_shapes: shape 2: with this shape the boxes"},
          {"game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {3e9, 0, 0}, radii "
           "= {1, 1, 1}}})",
           "schematic_shapes: shape 1: it reaches block 2999999998, outside the 32-bit block "
           "coordinates"},
      });
}

TEST_F(Structures, StampingThroughThePlanService) {
  // Kept in the mod's global `s` so that the later expressions can use it. The first block has
  // only cell 0 set, which makes a turn of the cells visible; the second is full, so its mask is
  // the same at any turn.
  ASSERT_TRUE(load("m", "s = game.schematic({{1, 0, 0, 4, 1}, {0, 2, 3, 5, 134217727}})"));
  // No world attached (a generation worker's VM): a well-formed stamp answers false and
  // asks no domain.
  EXPECT_EQ(
      eval("m", "tostring(game.stamp_schematic(s, {x = 1, y = 2, z = 3, domain = 'nowhere'}))"),
      "false");

  // The test keeps its own pointer to the service so it can inspect and empty the queue. These
  // setters must come after the check without a world, which depends on neither being attached.
  auto plans = std::make_shared<QueuePlans>();
  vm_->set_plan_access(plans);
  vm_->set_domain_access(std::make_shared<Domains>());
  // Fills the queue to its limit of 8, so the next call has to answer `false` without raising.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(eval("m", "tostring(game.stamp_schematic(s, {x = 10, y = 20, z = 30}, {turn = 1}))"),
              "true")
        << i;
  EXPECT_EQ(eval("m", "tostring(game.stamp_schematic(s, {x = 10, y = 20, z = 30}))"), "false");
  ASSERT_EQ(plans->queue.size(), 8u);
  // A reference into the queue, good only until the front is popped further down; the checks on it
  // must stay above that.
  const auto& first = plans->queue.front();
  EXPECT_EQ(first.domain, "overworld");
  EXPECT_EQ(first.root, (BlockPos{10, 20, 30}));
  // Turned once: (1, 0, 0) goes to (0, 0, −1), cell 0 to cell 18; (0, 2, 3) to (3, 2, 0).
  ASSERT_EQ(first.blocks.size(), 2u);
  // A turn maps (x, z) to (z, −x). Inside a block of 3 cells a side that is (z, 2 − x), so cell
  // (0, 0, 0) moves to (0, 0, 2), and with 9 cells per step in z its index is 2 × 9 = 18.
  EXPECT_EQ(first.blocks[0], (plan::StampBlock{0, 0, -1, 4, 1u << 18}));
  EXPECT_EQ(first.blocks[1], (plan::StampBlock{3, 2, 0, 5, 134217727}));
  plans->queue.pop_front();  // the service finished one
  // With 7 left waiting there is room again. The domain comes from the position table this time,
  // and `2.0` counts as a whole number of turns.
  EXPECT_EQ(eval("m",
                 "tostring(game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = 'm:moon'}, {turn "
                 "= 2.0}))"),
            "true");
  EXPECT_EQ(plans->queue.back().domain, "m:moon");
  plans->queue.clear();
  // The options' `domain` wins over the position's: `x` does not exist, yet the call succeeds and
  // goes to `m:moon`. A numeric string is also accepted for `turn`.
  EXPECT_EQ(eval("m",
                 "tostring(game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = 'x'}, {domain = "
                 "'m:moon', turn = '2'}))"),
            "true");
  EXPECT_EQ(plans->queue.back().domain, "m:moon");
  // The refusals below must start from an empty queue, or the closing check could not show that
  // they added nothing.
  plans->queue.clear();

  const std::string p = "stamp_schematic: ";
  // The last two cases add offset and position: 2147483640 + 10 and 2147483647 + 1 both pass the
  // largest 32-bit value, 2147483647. The position alone is valid in each, so the check has to be
  // made per block, and the message names the block.
  expect_errors(
      "m",
      {
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, 5)",
           "bad argument #3 to 'stamp_schematic'"},
          {"game.stamp_schematic({}, {x = 0, y = 0, z = 0})",
           p + "`schematic` is one built by game.schematic or game.schematic_shapes"},
          {"game.stamp_schematic(s, 5)", p + "`pos` is a table of whole blocks, { x, y, z }"},
          {"game.stamp_schematic(s, {x = 0, y = 0})", p + "`pos.z` is a whole block coordinate"},
          {"game.stamp_schematic(s, {x = 2^31, y = 0, z = 0})",
           p + "`pos.x` is a whole block coordinate"},
          {"game.stamp_schematic(s, {x = 0.5, y = 0, z = 0})",
           p + "`pos.x` is a whole block coordinate"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {turn = 4})",
           p + "`turn` is 0 to 3 quarter turns about the vertical, not 4"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {turn = -1})",
           p + "`turn` is 0 to 3 quarter turns about the vertical, not -1"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {turn = 1.5})",
           p + "`turn` is a whole number of quarter turns, 0 to 3"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {zoom = 1, [1] = 2})",
           p + "no option called `a integer key`; the options are `domain` and `turn`"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {zoom = 1})",
           p + "no option called `zoom`"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {domain = 5})",
           p + "`domain` is a domain's id, as a string"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {domain = ''})",
           p + "`domain` is a domain's id, not an empty string"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = {}})",
           "bad argument #2 to 'stamp_schematic'"},
          {"game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {domain = 'm:mars'})",
           p + "`domain` names no domain: \"m:mars\""},
          {"game.stamp_schematic(game.schematic({{10, 0, 0, 1, 1}}), {x = 2147483640, y = 0, z = "
           "0})",
           p + "block 1 lands past the edge of the coordinates from `pos`"},
          {"game.stamp_schematic(s, {x = 2147483647, y = 0, z = 0})",
           p + "block 1 lands past the edge"},
      });
  EXPECT_TRUE(plans->queue.empty());  // refused calls queue nothing
}

}  // namespace
}  // namespace orrvik_core::script
