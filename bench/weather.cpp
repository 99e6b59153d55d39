// The weather and HUD functions from a mod: `game.set_clouds` with a full 16 × 16 map and
// all five layers (1,280 numbers read and turned into bytes a call), `game.set_hud` with 32
// values, and `game.flash` reaching 200 online players through the server's weather
// service (one walk under the online-players lock, one pending-list push each).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "core/hud/hud_access.h"
#include "core/world/atmosphere_access.h"
#include "server/atmosphere/shared.h"
#include "tests/server/adapters/fixture.h"
#include "tests/server/support/endpoint.h"

namespace bench_weather {

namespace {

namespace atm = orrvik_core::atmosphere;
namespace ep = orrvik_server::transport::endpoint;
using orrvik_core::identity::PlayerUuid;

// Services that take everything and keep nothing: the cost measured is the script's.
struct Sky final : atm::Access {
  bool set_sky_modifier(const PlayerUuid&, std::optional<atm::SkyModifier>) override {
    return true;
  }
  std::uint32_t flash(const atm::FlashRequest&) override { return 0; }
  std::uint32_t lightning(const atm::LightningRequest&) override { return 0; }
  bool set_precipitation(const PlayerUuid&, std::optional<atm::Precipitation>) override {
    return true;
  }
  bool set_rainbow(const PlayerUuid&, std::optional<atm::Rainbow>) override { return true; }
  // Layer values and the map arrive through separate methods, here and in set_cloud_map below;
  // each hands its argument to DoNotOptimize, so what was built from the script's table counts as
  // used.
  bool set_clouds(const PlayerUuid&, std::optional<atm::Clouds> c) override {
    benchmark::DoNotOptimize(c);
    return true;
  }
  bool set_cloud_map(const PlayerUuid&, std::optional<atm::CloudMap> map) override {
    benchmark::DoNotOptimize(map);
    return true;
  }
};

// Nothing is stored between calls, so a late iteration costs the same as an early one and memory
// does not grow with the iteration count.
struct Board final : orrvik_core::hud::state::Access {
  bool set_hud(
      std::string_view, const PlayerUuid&,
      const std::map<std::string, orrvik_core::hud::state::Value, std::less<>>& values) override {
    // Reading the size is enough: the caller has built the whole map before this call, so that
    // work is timed whatever is read here.
    benchmark::DoNotOptimize(values.size());
    return true;
  }
  bool is_operator(const PlayerUuid&) override { return false; }
  bool chat_to(const PlayerUuid&, std::string_view) override { return true; }
};

// Put in front of a script's text, so P is built once at load and run() passes a ready string; the
// newline ends the statement before the next one starts.
constexpr std::string_view kPlayer = "P = string.rep('a', 64)\n";

void BM_SetCloudsFullMap(benchmark::State& state) {
  // The tables are built at load, outside run(), so the timing covers reading them and not filling
  // them. Each grid() call returns its own table with values from 0 to 1: i = 1 gives 0.0625, i =
  // 16 gives 1, i = 17 gives 0 again.
  const std::string init = std::string(kPlayer) +
                           "local function grid() local t = {} for i = 1, 256 do t[i] = (i % 17) "
                           "/ 16 end return t end\n"
                           "local spec = {cover = 0.5, darkness = 0.25, stratocumulus = 0.1, "
                           "altocumulus = 0.2, cumulonimbus = 0.3, map = {origin = {x = -128, "
                           "z = -128}, cell = 16, size = 16, cover = grid(), darkness = grid(), "
                           "stratocumulus = grid(), altocumulus = grid(), cumulonimbus = grid()}}\n"
                           "function run() game.set_clouds(P, spec) end";
  auto vm = orrvik_bench::vm_with(state, init);
  if (!vm) return;
  // Loading only defines run(), so the access can be set after it, but must be in place before the
  // loop's first call.
  vm->set_atmosphere_access(std::make_shared<Sky>());
  for (auto _ : state)
    if (!orrvik_bench::run(state, *vm)) return;
}
BENCHMARK(BM_SetCloudsFullMap)->Unit(benchmark::kMicrosecond);

void BM_SetHud32Values(benchmark::State& state) {
  // The three value types are mixed by i % 3: i = 3 gives 'text 3', i = 4 gives 6.0, i = 5 gives
  // true; in all 10 strings, 11 numbers and 11 booleans. The and/or chain works because strings
  // and numbers count as true in Lua.
  const std::string init = std::string(kPlayer) +
                           "local values = {}\n"
                           "for i = 1, 32 do values['value_' .. i] = i % 3 == 0 and 'text ' .. i "
                           "or i % 3 == 1 and i * 1.5 or true end\n"
                           "function run() game.set_hud(P, values) end";
  auto vm = orrvik_bench::vm_with(state, init);
  if (!vm) return;
  vm->set_hud_access(std::make_shared<Board>());
  for (auto _ : state)
    if (!orrvik_bench::run(state, *vm)) return;
}
BENCHMARK(BM_SetHud32Values)->Unit(benchmark::kMicrosecond);

// Must fit in 8 bits, as the loops over the players count in a std::uint8_t.
constexpr std::uint8_t kPlayers = 200;
// Rounds between drains: below the pending-list limit.
constexpr int kRoundsPerDrain = 50;

void BM_FlashTo200Players(benchmark::State& state) {
  // 200 players in the overworld on a 20 × 10 grid, one block apart, all within reach.
  auto shared = orrvik_server::testing::make_shared_state();
  // Integer division picks the row: player 45 stands at x = 5, z = 2. The farthest from the flash
  // at (10, 64, 5) is player 0, about 11.2 blocks away, well inside the radius of 64.
  for (std::uint8_t i = 0; i < kPlayers; ++i)
    orrvik_server::adapters::testing::place(*shared, orrvik_server::testing::player(i), "overworld",
                                            {double(i % 20), 64, double(i / 20)});
  // told is not local, so it stays in the mod's environment, where it is read after the loop.
  auto vm = orrvik_bench::vm_with(state,
                                  "local spec = {pos = {x = 10, y = 64, z = 5}, radius = 64, "
                                  "intensity = 2}\n"
                                  "function run() told = game.flash(spec) end");
  if (!vm) return;
  // The real service, over the same shared state the players were placed in, so each flash does
  // the work of reaching them.
  vm->set_atmosphere_access(std::make_shared<orrvik_server::atmosphere::Shared>(shared));
  int since = 0;
  for (auto _ : state) {
    if (!orrvik_bench::run(state, *vm)) return;
    // Draining once in 50 rounds keeps the pending lists short while spreading the cost of pausing
    // the timer; the drain itself is not timed.
    if (++since == kRoundsPerDrain) {
      state.PauseTiming();
      for (std::uint8_t i = 0; i < kPlayers; ++i)
        benchmark::DoNotOptimize(shared->take_entity_messages(orrvik_server::testing::player(i)));
      since = 0;
      state.ResumeTiming();
    }
  }
  lua_State* L = vm->state();
  vm->push_environment("m");
  lua_getfield(L, -1, "told");
  // The last call's result, not an average; a value that is no number would read as 0.
  state.counters["told_per_flash"] = static_cast<double>(lua_tointeger(L, -1));
  // Takes off both the value and the environment, leaving the Lua stack as it was.
  lua_pop(L, 2);
}
BENCHMARK(BM_FlashTo200Players)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_weather
