// Telling players near a place: `Earshot::play` and `Sprayer::emit` to 200 online players
// within reach (one walk under the online-players lock, one pending-list or particle-queue
// push each), and `game.cue` over 1,000 bindings, the list walked on every call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/smoke.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/sound_access.h"
#include "server/adapters/earshot.h"
#include "server/adapters/sprayer.h"
#include "server/ent/population.h"
#include "tests/server/adapters/fixture.h"
#include "tests/server/support/endpoint.h"

namespace bench_sound {

namespace {

namespace ep = orrvik_server::transport::endpoint;
namespace lua = orrvik_core::script::lua;
using orrvik_server::adapters::Earshot;
using orrvik_server::adapters::Sprayer;

constexpr std::uint8_t kPlayers = 200;
// Rounds between drains: below the pending-list limit (60) and the particle queue (256).
constexpr int kRoundsPerDrain = 50;

// 200 players in the overworld on a 20 × 10 grid, one block apart, all within 32 blocks of
// the origin.
std::shared_ptr<ep::Shared> crowd() {
  auto shared = orrvik_server::testing::make_shared_state();
  for (std::uint8_t i = 0; i < kPlayers; ++i)
    orrvik_server::adapters::testing::place(*shared, orrvik_server::testing::player(i), "overworld",
                                            {double(i % 20), 64, double(i / 20)});
  return shared;
}

// Runs `tell` per round and empties what it queued every `kRoundsPerDrain` rounds, off the
// clock; reports the players told per round.
template <class Tell, class Drain>
void crowd_rounds(benchmark::State& state, Tell tell, Drain drain) {
  std::uint64_t told = 0;
  int since = 0;
  for (auto _ : state) {
    told += tell();
    if (++since == kRoundsPerDrain) {
      state.PauseTiming();
      for (std::uint8_t i = 0; i < kPlayers; ++i) drain(orrvik_server::testing::player(i));
      since = 0;
      state.ResumeTiming();
    }
  }
  state.counters["told_per_round"] =
      static_cast<double>(told) / static_cast<double>(state.iterations());
}

void BM_PlayTo200Players(benchmark::State& state) {
  auto shared = crowd();
  Earshot earshot(shared);
  const orrvik_core::sound::Sound sound{std::nullopt, "m:ping", {10, 64, 5}, 64, 1, std::nullopt};
  crowd_rounds(
      state, [&] { return earshot.play(sound); },
      [&](const ep::PlayerUuid& p) { benchmark::DoNotOptimize(shared->take_entity_messages(p)); });
}
BENCHMARK(BM_PlayTo200Players)->Unit(benchmark::kMicrosecond);

void BM_EmitTo200Players(benchmark::State& state) {
  auto shared = crowd();
  Sprayer sprayer(shared, orrvik_server::ent::make_shared_population());
  orrvik_core::particle::Burst burst;
  burst.pos = {10, 64, 5};
  burst.count = 8;
  crowd_rounds(
      state, [&] { return sprayer.emit("overworld", burst, 64, std::nullopt); },
      [&](const ep::PlayerUuid& p) { benchmark::DoNotOptimize(shared->take_particles(p)); });
}
BENCHMARK(BM_EmitTo200Players)->Unit(benchmark::kMicrosecond);

// A sound service that hears and tells nobody: the cost measured is the script's.
struct Deaf final : orrvik_core::sound::Access {
  std::uint32_t play(const orrvik_core::sound::Sound&) override { return 1; }
  std::uint32_t start_loop(const orrvik_core::sound::LoopRequest&) override { return 0; }
  float time_of_day() override { return 0; }
  bool set_time_of_day(float) override { return false; }
  std::uint32_t stop_loop(std::string_view, std::uint32_t,
                          std::optional<orrvik_core::identity::PlayerUuid>) override {
    return 0;
  }
};

// 1,000 cues bound; each round raises the last one bound 100 times.
void BM_CueWith1000Bindings(benchmark::State& state) {
  const int bindings = orrvik_bench::smoke_sized(1000, 10);
  const std::string init =
      "for i = 1, " + std::to_string(bindings) +
      " do game.bind_sound('c' .. i, 's' .. i) end\n"
      "local spec = {cue = 'c" +
      std::to_string(bindings) +
      "', pos = {x = 0, y = 64, z = 0}}\n"
      "function run() local cue = game.cue for i = 1, 100 do cue(spec) end end";
  auto made = orrvik_core::script::LuaVm::create(0, 2'000'000'000);
  if (!made) return state.SkipWithError("vm");
  auto& vm = **made;
  if (!vm.load_mod("m", init, std::filesystem::temp_directory_path()))
    return state.SkipWithError("load");
  vm.set_sound_access(std::make_shared<Deaf>());
  lua_State* L = vm.state();
  for (auto _ : state) {
    vm.push_environment("m");
    lua_getfield(L, -1, "run");
    lua_remove(L, -2);
    if (auto called = lua::call(L, 0, 0); !called)
      return state.SkipWithError(called.error().text.c_str());
  }
  state.counters["ns_per_cue"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CueWith1000Bindings)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_sound
