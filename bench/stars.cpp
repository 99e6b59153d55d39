// The star functions through Lua: `star_in_view` (one pass over the 2,048 stars a call;
// the catalogue is built once per seed and VM, which the `catalogue_builds` counter shows
// stays 1), `stars` building its 2,048 tables, and `heading` per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/sight_access.h"

namespace bench_stars {

namespace {

namespace sight = orrvik_core::sight;
using orrvik_bench::run;
using orrvik_bench::vm_with;

const std::string kPlayer(64, 'a');

// Every player looks up and a little east, from the overworld.
struct LookingUp final : sight::Access {
  sight::LineOfSight line_of_sight(std::string_view, std::array<double, 3>,
                                   std::array<double, 3>) override {
    return sight::LineOfSight::NoWorld;
  }
  sight::Reading block_at(std::string_view, orrvik_core::BlockPos) override {
    return sight::reading::NoWorld{};
  }
  std::optional<sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t,
                                           std::int32_t, std::uint32_t, bool, bool) override {
    return std::nullopt;
  }
  std::optional<sight::Looked> looking_at(const orrvik_core::identity::PlayerUuid&) override {
    return std::nullopt;
  }
  std::optional<sight::Gaze> gaze(const orrvik_core::identity::PlayerUuid&) override {
    return sight::Gaze{"overworld", {0.6f, 0.8f, 0.0f}};
  }
};

// The catalogue the VM holds now (null when none).
const void* cached_catalogue(const orrvik_core::script::LuaVm& vm) {
  const void* held = nullptr;
  vm.star_slot()->with([&](const auto& slot) {
    if (slot) held = slot->second.get();
    return 0;
  });
  return held;
}

void BM_StarInView(benchmark::State& state) {
  const int calls = orrvik_bench::smoke_sized(100, 2);
  auto vm = vm_with(state, "local who = '" + kPlayer +
                               "'\nfunction run() local view = game.star_in_view\n"
                               "  for i = 1, " +
                               std::to_string(calls) + " do seen = view(who) end end");
  if (!vm) return;
  vm->set_world_seed(0x5eed);
  vm->set_sight_access(std::make_shared<LookingUp>());
  const void* first = nullptr;
  int builds = 0;
  for (auto _ : state) {
    if (!run(state, *vm)) return;
    // A catalogue other than the last one is a build.
    if (const void* now = cached_catalogue(*vm); now != first) {
      first = now;
      ++builds;
    }
  }
  const double all_calls = static_cast<double>(state.iterations()) * calls;
  state.counters["catalogue_builds"] = builds;
  state.counters["s_per_call"] =
      benchmark::Counter(all_calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StarInView)->Unit(benchmark::kMillisecond);

void BM_Stars(benchmark::State& state) {
  auto vm = vm_with(state, "function run() list = game.stars() end");
  if (!vm) return;
  vm->set_world_seed(0x5eed);
  for (auto _ : state)
    if (!run(state, *vm)) return;
}
BENCHMARK(BM_Stars)->Unit(benchmark::kMillisecond);

void BM_Heading(benchmark::State& state) {
  const int calls = orrvik_bench::smoke_sized(1'000'000, 1'000);
  auto vm = vm_with(state,
                    "function run() local heading, h = game.heading, 0\n"
                    "  for i = 1, " +
                        std::to_string(calls) + " do h = heading(i % 7 - 3, 2.5) end last = h end");
  if (!vm) return;
  for (auto _ : state)
    if (!run(state, *vm)) return;
  const double all_calls = static_cast<double>(state.iterations()) * calls;
  state.counters["s_per_call"] =
      benchmark::Counter(all_calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Heading)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_stars
