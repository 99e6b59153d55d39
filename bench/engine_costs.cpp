// The cost table's calibration: each costly engine function a script can reach, run from
// Lua at its worst legal arguments under an armed budget, reports the nanoseconds one
// charged instruction bought (`ns_per_instruction`). The worst must stay under 50, so that
// a mod's whole budget of 20,000,000 instructions ends within about a second whatever mix
// of functions it calls. Every row with a formula runs here at its worst legal arguments,
// and a sample of the flat rows of each kind (a world read and write, a handle made, an
// entity call, a spec registered). The smoke run takes small maps and radii.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "bench/bench_world.h"
#include "core/script/budget.h"
#include "core/script/hud_vm/hud_table.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/plan.h"
#include "server/endpoint/shared.h"
#include "server/ent/shared.h"
#include "server/lease/lease.h"
#include "server/plans/names.h"
#include "server/plans/shared.h"
#include "server/plans/stamps.h"
#include "server/world/world.h"

namespace bench_engine_costs {
namespace {

using orrvik_bench::smoke_sized;
using orrvik_bench::Prepare;

// Runs `run`, defined by `init`, in every round; reports the ns one charged instruction bought.
void measure(benchmark::State& state, const std::string& init, const Prepare& prepare = {}) {
  orrvik_bench::measure_charged(state, init, prepare);
}

std::string map_init(int side, const std::string& body) {
  return fmt::format("m = game.map({{name = 'b', side = {}}}) m:noise({{octaves = 1}})\n"
                     "function run() {} end",
                     side, body);
}

int map_side() { return smoke_sized(1024, 64); }

void BM_MapBlurWidest(benchmark::State& state) {
  measure(state, map_init(map_side(), fmt::format("m:blur({})", map_side() - 1)));
}
BENCHMARK(BM_MapBlurWidest)->Unit(benchmark::kMillisecond);

void BM_MapBlurNarrow(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:blur(1)"));
}
BENCHMARK(BM_MapBlurNarrow)->Unit(benchmark::kMillisecond);

void BM_MapNoise(benchmark::State& state) {
  const auto octaves = state.range(0);
  measure(state, map_init(map_side(), fmt::format("m:noise({{octaves = {}}})", octaves)));
}
BENCHMARK(BM_MapNoise)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_MapPasses(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:offset(1) m:scale_by(0.5) m:clamp(-1, 1)"));
}
BENCHMARK(BM_MapPasses)->Unit(benchmark::kMillisecond);

void BM_MapCombine(benchmark::State& state) {
  measure(state, fmt::format("o = game.map({{name = 'o', side = {}}})\n", map_side()) +
                     map_init(map_side(), "m:combine(o, 'max')"));
}
BENCHMARK(BM_MapCombine)->Unit(benchmark::kMillisecond);

void BM_MapHeightmap(benchmark::State& state) {
  measure(state, map_init(map_side(), "m:heightmap({x = 3, z = 5})"));
}
BENCHMARK(BM_MapHeightmap);

// A program of 4,095 operations, the most one may hold: a balanced sum of 2,048 leaves.
std::string program(const std::string& leaf) {
  return fmt::format(R"(
    local n = 0
    local function tree(d)
      if d == 0 then n = n + 1 return {} end
      return {{op = 'add', a = tree(d - 1), b = tree(d - 1)}}
    end
    p = game.density(tree(11)))",
                     leaf);
}

// Leaves of each kind, each its own (no two alike, so none is computed once for all).
const char* const kLeaves[] = {
    "{op = 'noise', octaves = 16, stream = 's' .. n}",
    "{op = 'noise2', octaves = 16, stream = 's' .. n}",
    "{op = 'contour', octaves = 16, stream = 's' .. n}",
    "{op = 'const', value = n}",
    "{op = 'x'}",
    "{op = 'map', map = m}",
};

std::string leaf_program(int kind) { return program(kLeaves[kind]); }

void BM_MapFillDensity(benchmark::State& state) {
  const int side = smoke_sized(64, 8);
  measure(state, fmt::format("m = game.map({{name = 'b', side = {}}})\n", side) +
                     leaf_program(static_cast<int>(state.range(0))) +
                     "\nfunction run() m:fill(p) end");
}
BENCHMARK(BM_MapFillDensity)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// A program of the leaves `state.range(0)` picks, and `call` on it in every round.
void measure_program(benchmark::State& state, const std::string& call) {
  measure(state, "m = game.map({name = 'b', side = 8})\n" +
                     leaf_program(static_cast<int>(state.range(0))) + "\nfunction run() " +
                     call + " end");
}

void BM_DensityAt(benchmark::State& state) { measure_program(state, "p:at(1, 2, 3, 4)"); }
BENCHMARK(BM_DensityAt)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_DensityBounds(benchmark::State& state) {
  measure_program(state, "p:bounds({x = 1, y = 2, z = 3, seed = 4})");
}
BENCHMARK(BM_DensityBounds)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_DensityCompile(benchmark::State& state) { measure_program(state, "game.density(tree(11))"); }
BENCHMARK(BM_DensityCompile)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_NoiseHeightmap(benchmark::State& state) {
  measure(state,
          "function run() game.noise_heightmap({x = 1, y = 2, z = 3, seed = 4}, "
          "{octaves = 16}) end");
}
BENCHMARK(BM_NoiseHeightmap)->Unit(benchmark::kMicrosecond);


// ---- Buffer fills, over the buffer a generation call handed out and the mod kept ----

constexpr const char* kKeepBuffer =
    "game.register_block{id = 'stone'}\n"
    "game.register_on_generate(function(b) B = b end)\n";

bool generate_once(benchmark::State& state, orrvik_core::script::LuaVm& vm) {
  if (!vm.generate_chunk("overworld", 7, {0, 0, 0}, 0)) {
    state.SkipWithError("the generation call failed");
    return false;
  }
  return true;
}

// `call` on the kept buffer `B`, with the 4,095-operation program `p` of the leaves
// `state.range(0)` picks.
void measure_buffer(benchmark::State& state, const std::string& call) {
  measure(state,
          std::string(kKeepBuffer) + "m = game.map({name = 'b', side = 8})\n" +
              leaf_program(static_cast<int>(state.range(0))) + "\nfunction run() " + call +
              " end",
          generate_once);
}

void BM_BufferFillDensity(benchmark::State& state) {
  measure_buffer(state, "B:fill_density(p, 1)");
}
BENCHMARK(BM_BufferFillDensity)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_BufferFillDensitySmooth(benchmark::State& state) {
  measure_buffer(state, "B:fill_density(p, 1, {detail = 'smooth'})");
}
BENCHMARK(BM_BufferFillDensitySmooth)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_BufferFillDensitySampled(benchmark::State& state) {
  measure_buffer(state, "B:fill_density(p, 1, {detail = 'sampled'})");
}
BENCHMARK(BM_BufferFillDensitySampled)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_BufferFillPalette(benchmark::State& state) {
  measure_buffer(state,
                 "B:fill_palette(p, {{above = 0, material = 1}, {above = 1, material = 2}}, "
                 "{detail = 'smooth'})");
}
BENCHMARK(BM_BufferFillPalette)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_BufferFillLayers(benchmark::State& state) {
  measure_buffer(state,
                 "B:fill_layers(p, p, {{material = 1, code = 0, to = 3}, "
                 "{material = 2, code = 1, to = 1e9}})");
}
BENCHMARK(BM_BufferFillLayers)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_BufferFillAll(benchmark::State& state) {
  measure_buffer(state, "B:fill_all(1) B:fill_cover(1)");
}
BENCHMARK(BM_BufferFillAll)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_BufferSetBlock(benchmark::State& state) {
  measure_buffer(state, "for i = 0, 4095 do B:set_block(i % 16, i // 256, i // 16 % 16, 1) end");
}
BENCHMARK(BM_BufferSetBlock)->Arg(3)->Unit(benchmark::kMicrosecond);

// A large schematic: a ball of radius 20 (about 34,000 blocks; 1.9 M cells rasterised).
constexpr const char* kBigSchematic =
    "S = game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
    "radii = {RADIUS, RADIUS, RADIUS}}})\n";

std::string big_schematic() {
  std::string text = kBigSchematic;
  const std::string radius = std::to_string(orrvik_bench::smoke_sized(20, 8));
  for (auto at = text.find("RADIUS"); at != std::string::npos; at = text.find("RADIUS"))
    text.replace(at, 6, radius);
  return text;
}

void BM_BufferScatter(benchmark::State& state) {
  measure_buffer(state, big_schematic() + " B:scatter{depth = p, schematics = {S}, cell = 1}");
}
BENCHMARK(BM_BufferScatter)->Arg(3)->Unit(benchmark::kMillisecond);

// ---- Schematics ----

void BM_SchematicShapes(benchmark::State& state) {
  measure(state, "function run() " + big_schematic() + " end");
}
BENCHMARK(BM_SchematicShapes)->Unit(benchmark::kMillisecond);

void BM_SchematicFromBlocks(benchmark::State& state) {
  measure(state, fmt::format("L = {{}} for i = 1, {} do L[i] = {{i % 64, i // 4096, i // 64 % 64, 1, 1}} end\n"
                             "function run() game.schematic(L) end",
                             orrvik_bench::smoke_sized(100'000, 100)));
}
BENCHMARK(BM_SchematicFromBlocks)->Unit(benchmark::kMillisecond);

void BM_StampSchematic(benchmark::State& state) {
  measure(state, big_schematic() +
                     "function run() game.stamp_schematic(S, {x = 0, y = 0, z = 0}, {turn = 1}) end");
}
BENCHMARK(BM_StampSchematic)->Unit(benchmark::kMillisecond);

// ---- Registrars and other spec tables ----

// Specs registered in a round: the arming's own cost (reading the thread's clock) is not
// the registrar's, so a round files several.
constexpr int kSpecsPerRound = 16;
// A VM hands out 65,534 material ids; a fresh one takes over before they run out.
constexpr std::uint64_t kRegistrationRounds = 60'000 / kSpecsPerRound;

// `register` called with the spec `spec` (a Lua expression of the counter `n`) in a loop.
void measure_registrar(benchmark::State& state, const std::string& prelude,
                       const std::string& registrar, const std::string& spec) {
  orrvik_bench::measure_charged(
      state,
      fmt::format("{}\nlocal n = 0\nfunction run() for _ = 1, {} do n = n + 1 game.{}({}) end end",
                  prelude, kSpecsPerRound, registrar, spec),
      {}, kRegistrationRounds);
}

void BM_RegisterBlock(benchmark::State& state) {
  measure_registrar(state, "", "register_block",
                    "{id = 'b' .. n, hardness = 1.5, tags = {'stone', 'ore', 'hard', 'grey'}}");
}
BENCHMARK(BM_RegisterBlock)->Unit(benchmark::kMicrosecond);

// The block of the test that a mod may register every id in one load: its count per block
// bounds the registration charge.
void BM_RegisterBlockTextured(benchmark::State& state) {
  measure_registrar(state, "", "register_block",
                    "{id = 'b' .. n, name = 'Block ' .. n, hardness = 1.0,"
                    " textures = {all = 'textures/b.png'}}");
}
BENCHMARK(BM_RegisterBlockTextured)->Unit(benchmark::kMicrosecond);

// Every field a block may have, each at its costliest legal form.
void BM_RegisterBlockFull(benchmark::State& state) {
  measure_registrar(
      state, "game.register_fluid{id = 'water', material = 'stone'} game.register_block{id = 'stone'}",
      "register_block",
      "{id = 'f' .. n, name = 'Full', description = 'd', hardness = 1.5, dominance = 2,\n"
      " drops = {stone = 2, ['m:stone'] = 1}, tags = {'a', 'b', 3, 'c'},\n"
      " textures = {all = 'textures/f.png'}, sounds = {step = 'step'},\n"
      " light_emit = {r = 15, g = 7, b = 3}, flicker = {depth = 0.5, rate = 10},\n"
      " passable = true, washes_away = true, friction = 0.5, light_falloff = 3, tint = 'grass',\n"
      " absorbs = {rate = 3, becomes = 'stone', fluid = 'water'}, whole = true, sweeps = true,\n"
      " shape = {'###.#.###', '.........', '.........'}}");
}
BENCHMARK(BM_RegisterBlockFull)->Unit(benchmark::kMicrosecond);

void BM_RegisterItem(benchmark::State& state) {
  measure_registrar(state, "", "register_item",
                    "{id = 'i' .. n, name = 'Item', description = 'An item',"
                    " texture = 'items/i.png'}");
}
BENCHMARK(BM_RegisterItem)->Unit(benchmark::kMicrosecond);

void BM_RegisterTool(benchmark::State& state) {
  measure_registrar(state, "", "register_tool",
                    "{id = 't' .. n, name = 'Pick', brush = 'subnode', speed_multiplier = 2,"
                    " speeds = {['#stone'] = 2, ['#ore'] = 3, dirt = 4, ['m:sand'] = 5}}");
}
BENCHMARK(BM_RegisterTool)->Unit(benchmark::kMicrosecond);

void BM_RegisterFluid(benchmark::State& state) {
  measure_registrar(state, "game.register_block{id = 'stone'}", "register_fluid",
                    "{id = 'w' .. n, material = 'stone', waterlogs_at = 4, tick_rate = 5,"
                    " evaporates = true, color = {r = 10, g = 20, b = 200}, opacity = 0.5,"
                    " light_falloff = 2, washes = true}");
}
BENCHMARK(BM_RegisterFluid)->Unit(benchmark::kMicrosecond);

void BM_RegisterDomain(benchmark::State& state) {
  measure_registrar(state, "", "register_domain",
                    "{id = 'd' .. n, kind = 'voxel', scale = 2, instanced = true,"
                    " position = {x = 1000, y = 0, z = -1000}, generator = function() end}");
}
BENCHMARK(BM_RegisterDomain)->Unit(benchmark::kMicrosecond);

// The other registrars whose specs carry tables or many fields (a mod registers at most 64
// models, too few to weigh).
void BM_RegisterSky(benchmark::State& state) {
  measure_registrar(state, "", "register_sky",
                    "{day_length_ticks = 24000 + n, start_time = 0.25, cave_fog = {0.1, 0.1, 0.2},"
                    " keyframes = {{time = 0, intensity = 0.2, sky = {0, 0, 0.1}, sun = {1, 1, 1}},"
                    " {time = 0.5, intensity = 1, sky = {0.5, 0.7, 1}, sun = {1, 1, 0.9}, stars = 0}}}");
}
BENCHMARK(BM_RegisterSky)->Unit(benchmark::kMicrosecond);

void BM_RegisterSound(benchmark::State& state) {
  measure_registrar(state, "", "register_sound", "{id = 's' .. n, file = 'a.ogg', volume = 3}");
}
BENCHMARK(BM_RegisterSound)->Unit(benchmark::kMicrosecond);

void BM_RegisterView(benchmark::State& state) {
  measure_registrar(state, "", "register_view", "{id = 'v' .. n, slots = 4}");
}
BENCHMARK(BM_RegisterView)->Unit(benchmark::kMicrosecond);

void BM_RegisterSetting(benchmark::State& state) {
  measure_registrar(state, "", "register_setting",
                    "{id = 's' .. n, name = 'Level', description = 'How hard',"
                    " options = {'gentle', 'ordinary', 'unfair'}, default = 1}");
}
BENCHMARK(BM_RegisterSetting)->Unit(benchmark::kMicrosecond);

void BM_RegisterAction(benchmark::State& state) {
  measure_registrar(state, "", "register_action",
                    "{id = 'a' .. n, description = 'Jump', default_key = 'KeySpace'}");
}
BENCHMARK(BM_RegisterAction)->Unit(benchmark::kMicrosecond);

void BM_MapMade(benchmark::State& state) {
  measure(state, "local n = 0 function run() n = n + 1 game.map({name = 'h' .. n % 4, side = 256, "
                 "scale = 1 + n % 7}) end");
}
BENCHMARK(BM_MapMade)->Unit(benchmark::kMicrosecond);

// ---- World queries, over ground the lease lends ----

constexpr std::string_view kDomain = "overworld";
constexpr orrvik_core::MaterialId kStone = 2;

// Stone to y = 63 and air above over chunks x, z = -1..5, with walls (stone to y = 79) at
// z = -1 and z = 1 from x = 0 on and across x = 0: a corridor along x at z = 0, closed.
orrvik_server::world::World corridor_ground(orrvik_bench::BenchWorld& files) {
  using orrvik_core::Chunk;
  auto opened = orrvik_server::world::World::open(files.open(), 1);
  if (!opened) std::abort();
  auto world = std::move(*opened);
  for (std::int32_t x = -1; x <= 5; ++x) {
    for (std::int32_t z = -1; z <= 5; ++z) {
      if (!world.adopt_generated(kDomain, {x, 3, z}, Chunk::filled({x, 3, z}, kStone), {}) ||
          !world.adopt_generated(kDomain, {x, 4, z}, Chunk::filled({x, 4, z}, 0), {}))
        std::abort();
    }
  }
  for (std::int32_t x = 0; x < 96; ++x) {
    for (std::int32_t z = -1; z <= 1; z += x == 0 ? 1 : 2) {
      for (std::int32_t y = 64; y < 80; ++y) {
        const orrvik_core::BlockPos at{x, y, z};
        world.resident(kDomain, at.chunk())
            ->set_block_local(at.local(), orrvik_core::BlockValue::Full{kStone});
      }
    }
  }
  return world;
}

// A lease of the corridor lent for the whole benchmark, its handles the VM's sight and path
// services; the route allowance is refilled before every round.
class LentGround {
 public:
  LentGround() { lease_.lend(corridor_ground(files_)); }
  ~LentGround() { (void)lease_.reclaim(); }
  LentGround(const LentGround&) = delete;
  LentGround& operator=(const LentGround&) = delete;

  Prepare attach() {
    return [this](benchmark::State&, orrvik_core::script::LuaVm& vm) {
      vm.set_sight_access(std::make_shared<orrvik_server::lease::Shared>(lease_.shared()));
      vm.set_path_access(std::make_shared<orrvik_server::lease::Shared>(lease_.shared()));
      lease_.path_allowance->store(UINT32_MAX);
      return true;
    };
  }

 private:
  orrvik_bench::BenchWorld files_;
  orrvik_server::lease::Lease lease_;
};

// Argument 0: the default climb and drop over open ground toward a goal inside the closed
// corridor, every expansion of the budget spent; 1: a climb and a drop of 1,000 along the
// corridor, where each step looks 2,000 blocks up and down on three walled sides.
void BM_FindPath(benchmark::State& state) {
  LentGround ground;
  static constexpr const char* kCalls[] = {
      "game.find_path({x = 0.5, y = 64, z = 10.5}, {x = 40.5, y = 64, z = 0.5}, {budget = 10000})",
      "game.find_path({x = 1.5, y = 64, z = 0.5}, {x = 91.5, y = 64, z = 0.5}, "
      "{budget = 90, step_up = 1000, max_drop = 1000})",
  };
  measure(state, std::string("function run() ") + kCalls[state.range(0)] + " end",
          ground.attach());
}
BENCHMARK(BM_FindPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The longest clear sight line (63.6 blocks across open ground), and a world read.
void BM_LineOfSight(benchmark::State& state) {
  LentGround ground;
  measure(state,
          "local a, b = {x = 0.5, y = 70.5, z = 3.5}, {x = 45.4, y = 70.5, z = 48.4}\n"
          "function run() for i = 1, 100 do game.line_of_sight(a, b) end end",
          ground.attach());
}
BENCHMARK(BM_LineOfSight)->Unit(benchmark::kMicrosecond);

void BM_GetBlock(benchmark::State& state) {
  LentGround ground;
  measure(state,
          "local p = {x = 5, y = 63, z = 5}\n"
          "function run() for i = 1, 1000 do game.get_block(p) end end",
          ground.attach());
}
BENCHMARK(BM_GetBlock)->Unit(benchmark::kMicrosecond);

// A world write with no edit queue attached: the call's own work, the position read.
void BM_SetBlock(benchmark::State& state) {
  measure(state,
          "game.register_block{id = 'stone'}\n"
          "function run() for i = 1, 1000 do game.set_block({x = i, y = 64, z = 0}, 'm:stone') end end");
}
BENCHMARK(BM_SetBlock)->Unit(benchmark::kMicrosecond);

// ---- Entities, through the server's entity service ----

// `entities_in_radius` over a population of 100,000: argument 0 finds none (radius 0),
// 1 finds them all; 2 is `game.entity` of one, a flat row.
void BM_Entities(benchmark::State& state) {
  auto service = std::make_shared<orrvik_server::ent::Shared>(
      orrvik_server::ent::make_shared_population(), nullptr,
      std::make_shared<orrvik_server::transport::endpoint::Bodies>());
  orrvik_core::ent::Entity mob;
  mob.source = "m";
  mob.model = "m:pig";
  std::optional<orrvik_core::ent::EntityId> last;
  for (int i = 0, n = orrvik_bench::smoke_sized(100'000, 100); i < n; ++i) {
    mob.transform = orrvik_core::ent::Transform::from_world(i % 300, 64, i / 300);
    last = service->spawn(mob);
  }
  static constexpr const char* kCalls[] = {
      "game.entities_in_radius({x = 0, y = 0, z = 0}, 0)",
      "game.entities_in_radius({x = 0, y = 0, z = 0}, 1e6)",
      "for i = 1, 1000 do game.entity(LAST) end",
  };
  measure(state, std::string("function run() ") + kCalls[state.range(0)] + " end",
          [&](benchmark::State&, orrvik_core::script::LuaVm& vm) {
            vm.set_entity_access(service);
            lua_State* L = vm.state();
            vm.push_environment("m");
            lua_pushinteger(L, static_cast<lua_Integer>(last ? last->value : 0));
            lua_setfield(L, -2, "LAST");
            lua_pop(L, 1);
            return true;
          });
}
BENCHMARK(BM_Entities)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- Terraced fluid and cover, over the kept buffer ----

// A call of the program text's `tree` of `depth` levels (2^depth - 1 operations), of three
// in the smoke run.
std::string tree(int depth) { return fmt::format("tree({})", smoke_sized(depth, 3)); }

// A `level` that reads height (each column moved to its fixed point one sample at a time) and
// a `within` of the same program: the dearest terraced fill.
void BM_BufferFillFluidTerraced(benchmark::State& state) {
  measure(state,
          std::string(kKeepBuffer) +
              "m = game.map({name = 'b', side = 8})\n" +
              leaf_program(static_cast<int>(state.range(0))) +
              "\nlevel = game.density({op = 'add', a = {op = 'y'}, b = {op = 'mul', a = {op = 'const',"
              " value = 0}, b = " + tree(9) + "}})\n"
              "function run() B:fill_fluid_terraced{level = level, within = p, fluid = 'm:water', "
              "lip = 1} end",
          [](benchmark::State& s, orrvik_core::script::LuaVm& vm) {
            const std::pair<std::string, std::uint8_t> water[] = {{"m:water", 1}};
            vm.set_fluid_ids(water);
            return generate_once(s, vm);
          });
}
BENCHMARK(BM_BufferFillFluidTerraced)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Cover over every block of a chunk of thin ground layers (a run may start in each), with
// `take` a 255-operation program of the leaves `state.range(0)` picks.
void BM_BufferFillCoverTake(benchmark::State& state) {
  measure_buffer(state,
                 "pc = pc or game.density(" + tree(7) + ") "
                 "B:fill_all(0) for y = 0, 15 do for z = 0, 15 do for x = 0, 15 do "
                 "B:set_subnode(x, y, z, 0, 0, 0, 1) end end end "
                 "B:fill_cover(2, {cells = 1, take = pc})");
}
BENCHMARK(BM_BufferFillCoverTake)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

// Scatter over every square a ball of radius 4 may reach from (cell 1), its depth and stand
// programs of 255 operations of the leaves `state.range(0)` picks: each a plane, so every
// column holds its one surface.
void BM_BufferScatterPrograms(benchmark::State& state) {
  measure_buffer(state,
                 "S4 = S4 or game.schematic_shapes({{kind = 'ellipsoid', material = 1, "
                 "centre = {0, 0, 0}, radii = {4, 4, 4}}}) "
                 "p7 = p7 or game.density({op = 'add', a = {op = 'sub', a = {op = 'const', "
                 "value = 8}, b = {op = 'y'}}, b = {op = 'mul', a = {op = 'const', value = 0}, "
                 "b = " + tree(7) + "}}) "
                 "B:scatter{depth = p7, stand = p7, schematics = {S4}, cell = 1}");
}
BENCHMARK(BM_BufferScatterPrograms)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

// ---- Plans, through the plan service over the lent corridor ground ----

// The plan service over a lent corridor, and the biggest plan a capture can make saved as
// "big" for mod "m": 65,536 entries, a palette of 4,096 names.
class LentPlans {
 public:
  LentPlans() {
    lease_.lend(corridor_ground(files_));
    auto names = std::make_shared<const orrvik_server::plans::Names>(
        orrvik_server::plans::Names::Index{{"m:stone", kStone}});
    plans_ = std::make_shared<orrvik_server::plans::Shared>(
        lease_.lent_world, std::make_shared<orrvik_server::plans::Stamps>(std::move(names)));
    orrvik_core::plan::Plan big;
    big.size = {64, 16, 64};
    for (std::uint16_t z = 0; z < 64; ++z)
      for (std::uint16_t y = 0; y < 16; ++y)
        for (std::uint16_t x = 0; x < 64; ++x)
          if (!big.set(x, y, z, fmt::format("m:stone_{}", (x + 64 * z) % 4096), 1u << (y % 27)))
            std::abort();
    if (!plans_->save("m", "big", big)) std::abort();
  }
  ~LentPlans() { (void)lease_.reclaim(); }
  LentPlans(const LentPlans&) = delete;
  LentPlans& operator=(const LentPlans&) = delete;

  orrvik_server::plans::Shared& plans() { return *plans_; }

  Prepare attach() {
    return [this](benchmark::State&, orrvik_core::script::LuaVm& vm) {
      vm.set_plan_access(plans_);
      return true;
    };
  }

 private:
  orrvik_bench::BenchWorld files_;
  orrvik_server::lease::Lease lease_;
  std::shared_ptr<orrvik_server::plans::Shared> plans_;
};

// 0: the largest box of ground a capture reads whole, all stone (65,536 entries), summed
// and saved; 1: a 64-block cube reaching past the resident ground, refused at the first
// block not loaded; 2: the biggest plan summed; 3: it stamped (the queue takes eight; the
// rest are loaded and refused).
void BM_Plans(benchmark::State& state) {
  LentPlans plans;
  static constexpr const char* kCalls[] = {
      "game.plans.capture('c', {x = 0, y = 48, z = 0}, {x = 63, y = 63, z = 63})",
      "game.plans.capture('c', {x = 0, y = 48, z = 0}, {x = 63, y = 111, z = 63})",
      "game.plans.info('big')",
      "game.plans.stamp('big', {x = 0, y = 100, z = 0})",
  };
  measure(state, std::string("function run() ") + kCalls[state.range(0)] + " end",
          plans.attach());
}
BENCHMARK(BM_Plans)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The names of 2,000 plans, each a long name.
void BM_PlansList(benchmark::State& state) {
  LentPlans plans;
  orrvik_core::plan::Plan one;
  one.size = {1, 1, 1};
  for (int i = 0, n = smoke_sized(2000, 20); i < n; ++i)
    if (!plans.plans().save("m", fmt::format("{:0>200}", i), one)) std::abort();
  measure(state, "function run() game.plans.list() end", plans.attach());
}
BENCHMARK(BM_PlansList)->Unit(benchmark::kMillisecond);

// ---- Listings that grow with what the world holds ----

// `game.tagged` over 60,000 registered blocks of four tags each (the one asked for last).
void BM_Tagged(benchmark::State& state) {
  measure(state, fmt::format("for i = 1, {} do game.register_block{{id = 'b' .. i, "
                             "tags = {{'w', 'x', 'y', i % 2 == 0 and 'even' or 'odd'}}}} end\n"
                             "function run() game.tagged('even') end",
                             smoke_sized(60'000, 100)));
}
BENCHMARK(BM_Tagged)->Unit(benchmark::kMillisecond);

// `game.tags` of a block with 1,000 tags.
void BM_Tags(benchmark::State& state) {
  measure(state,
          "local t = {} for i = 1, 1000 do t[i] = 'tag_number_' .. i end\n"
          "game.register_block{id = 'b', tags = t}\n"
          "function run() game.tags(game.get_block_id('m:b')) end");
}
BENCHMARK(BM_Tags)->Unit(benchmark::kMicrosecond);

// The star catalogue, listed whole.
void BM_StarsListed(benchmark::State& state) {
  measure(state, "function run() game.stars() end",
          [](benchmark::State&, orrvik_core::script::LuaVm& vm) {
            vm.set_world_seed(12345);
            return true;
          });
}
BENCHMARK(BM_StarsListed)->Unit(benchmark::kMicrosecond);

// ---- Another mod's exports, through their views ----

// Mod "lib" exports 100,000 entries, a tenth of them tables; "m" reads them through a view.
// 0: one `pairs` walk; 1: reads of a table entry (a view made each time); 2: `#` of it;
// 3: refused writes; 4: a `pairs` walk of the library's `kept`, 100,000 of m's own tables
// it was handed, each going back.
void BM_ExportView(benchmark::State& state) {
  static constexpr const char* kCalls[] = {
      "for k, v in pairs(E) do end",
      "for i = 1, 1000 do local t = E[10] end",
      "for i = 1, 1000 do local n = #E end",
      "for i = 1, 1000 do pcall(W, i) end",
      "for k, v in pairs(K) do end",
  };
  auto made = orrvik_core::script::LuaVm::create(0, 2'000'000'000);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string library[] = {"lib"};
  if (made) (*made)->note_dependencies("m", library);
  if (!made ||
      !(*made)->load_mod("lib",
                         fmt::format("local t = {{}} for i = 1, {} do t[i] = i % 10 == 0 and "
                                     "{{i}} or i end t.kept = {{}} "
                                     "function t.keep(x) t.kept[#t.kept + 1] = x end game.export(t)",
                                     smoke_sized(100'000, 100)),
                         dir) ||
      !(*made)->load_mod("m",
                         fmt::format("E = game.exports('lib') for i = 1, {} do E.keep({{i}}) end "
                                     "K = E.kept function W(i) E[i] = i end function run() ",
                                     smoke_sized(100'000, 100)) +
                             kCalls[state.range(0)] + " end",
                         dir)) {
    state.SkipWithError("the mods did not load");
    return;
  }
  orrvik_bench::charged_rounds(state, **made);
}
BENCHMARK(BM_ExportView)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// ---- The HUD's drawing functions, bound to a frame of their own ----

// 500 commands of the kind `state.range(0)` picks (text of the longest 512 bytes, rect,
// image, bar, icon of 27 cells, hide_builtin), the frame cleared before every round.
void BM_HudDraw(benchmark::State& state) {
  static constexpr const char* kCalls[] = {
      "hud.text{anchor = 'centre', x = 1, y = 2, size = 14, text = T, colour = {1, 2, 3, 4}}",
      "hud.rect{anchor = 'centre', x = 1, y = 2, w = 3, h = 4, colour = {1, 2, 3, 4}}",
      "hud.image{anchor = 'centre', x = -8, y = -8, w = 16, h = 16, hash = H}",
      "hud.bar{anchor = 'top_left', x = 10, y = 10, w = 200, h = 12, fill = 0.5, colour = {1, 2, 3}}",
      "hud.icon{anchor = 'bottom', x = 1, y = 2, size = 32, material = 3, shape = 5, cells = C}",
      "hud.hide_builtin('crosshair')",
  };
  auto vm = orrvik_bench::vm_with(
      state, std::string("T = string.rep('\\u{2603}', 170) .. 'ab' H = ('ab'):rep(32) "
                         "C = {} for i = 1, 27 do C[i] = i end\n"
                         "function run() for i = 1, 500 do ") +
                 kCalls[state.range(0)] + " end end");
  if (vm == nullptr) return;
  orrvik_core::hud::frame::Frame frame;
  lua_State* L = vm->state();
  vm->push_environment("m");
  if (!orrvik_core::script::hud_vm::push_hud_table(L, -1, frame, "m")) {
    state.SkipWithError("no hud table");
    return;
  }
  lua_setfield(L, -2, "hud");
  lua_pop(L, 1);
  orrvik_bench::charged_rounds(state, *vm, [&] { frame.clear(); });
}
BENCHMARK(BM_HudDraw)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_engine_costs
