// The runtime `game` functions' costs: `get_block` against a fake sight service (a slot
// read is one uncontended lock and unlock; the counter shows operator new calls per call),
// `hardness` and `tagged` over 10,000 registered blocks, and `set_block` into an edit
// queue that takes 4,096 writes a tick; `spawn_entity` (with `despawn_entity`), `entity`
// and `set_entity` through the server's entity service over a real population.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/counting_new.h"
#include "bench/lua_mod.h"
#include "bench/smoke.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/sight_access.h"
#include "server/endpoint/shared.h"
#include "server/ent/shared.h"

namespace bench_runtime_api {

namespace {

using orrvik_core::BlockPos;
using orrvik_core::script::LuaVm;
namespace lua = orrvik_core::script::lua;
namespace sight = orrvik_core::sight;
namespace vm = orrvik_core::script::vm;

// Every block is a whole block of material 5.
struct StoneEverywhere final : sight::Access {
  sight::LineOfSight line_of_sight(std::string_view, std::array<double, 3>,
                                   std::array<double, 3>) override {
    return sight::LineOfSight::Clear;
  }
  sight::Reading block_at(std::string_view, BlockPos) override {
    return sight::reading::Block{5, 0x7FFFFFF};
  }
  std::optional<sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t,
                                           std::int32_t, std::uint32_t, bool, bool) override {
    return std::nullopt;
  }
  std::optional<sight::Looked> looking_at(const orrvik_core::identity::PlayerUuid&) override {
    return std::nullopt;
  }
  std::optional<sight::Gaze> gaze(const orrvik_core::identity::PlayerUuid&) override {
    return std::nullopt;
  }
};

// The endpoint's scripted-write queue in miniature: 4,096 places, emptied each "tick".
struct BoundedEdits final : vm::WorldEdit {
  static constexpr std::size_t kCapacity = 4096;
  std::size_t queued = 0;
  bool take() {
    if (queued == kCapacity) return false;
    ++queued;
    return true;
  }
  bool set_block(std::string_view, BlockPos, std::string_view) override { return take(); }
  bool set_partial(std::string_view, BlockPos, std::string_view, std::uint32_t) override {
    return take();
  }
  bool merge_partial(std::string_view, BlockPos, std::string_view, std::uint32_t) override {
    return take();
  }
};

using orrvik_bench::run;
using orrvik_bench::vm_with;

void BM_GetBlock(benchmark::State& state) {
  const int calls = orrvik_bench::smoke_sized(1'000'000, 1'000);
  auto vm = vm_with(state,
                    "local p = {x = 1, y = 2, z = 3}\n"
                    "function run() local get = game.get_block\n"
                    "  for i = 1, " +
                        std::to_string(calls) + " do get(p) end end");
  if (!vm) return;
  vm->set_sight_access(std::make_shared<StoneEverywhere>());
  const auto before = orrvik_bench::g_allocations.load();
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    if (!run(state, *vm)) return;
    ++rounds;
  }
  const double all_calls = static_cast<double>(rounds) * calls;
  state.counters["calls"] = all_calls;
  state.counters["new_per_call"] =
      static_cast<double>(orrvik_bench::g_allocations.load() - before) / all_calls;
  state.counters["ns_per_call"] =
      benchmark::Counter(all_calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetBlock)->Unit(benchmark::kMillisecond);

// 10,000 blocks, every third tagged "ore"; the lookups ask for the last one.
std::string many_blocks(int count) {
  return "for i = 1, " + std::to_string(count) +
         " do game.register_block{id = 'b' .. i, hardness = 1.5,\n"
         "  tags = i % 3 == 0 and {'stone', 'ore'} or {'stone'}} end\n"
         "last = game.get_block_id('m:b" +
         std::to_string(count) + "')\n";
}

// One lookup `call` per round over 10,000 registered blocks.
void lookup_of_many(benchmark::State& state, const std::string& call) {
  const int count = orrvik_bench::smoke_sized(10'000, 100);
  auto vm = vm_with(state, many_blocks(count) + "function run() answer = " + call + " end");
  if (!vm) return;
  for (auto _ : state)
    if (!run(state, *vm)) return;
}

void BM_HardnessOf10000Blocks(benchmark::State& state) {
  lookup_of_many(state, "game.hardness(last)");
}
BENCHMARK(BM_HardnessOf10000Blocks)->Unit(benchmark::kMicrosecond);

void BM_TaggedOf10000Blocks(benchmark::State& state) {
  lookup_of_many(state, "game.tagged('ore')");
}
BENCHMARK(BM_TaggedOf10000Blocks)->Unit(benchmark::kMicrosecond);

// One round fills the queue (4,096 accepted), then one more write is refused; the queue
// is emptied between rounds as the tick's edit phase would.
void BM_SetBlockIntoTheQueue(benchmark::State& state) {
  auto vm = vm_with(state,
                    "refused = 0\n"
                    "function run() local set = game.set_block\n"
                    "  for i = 1, 4097 do\n"
                    "    if not set({x = i, y = 64, z = 0}, 'm:stone', 0x10, "
                    "{merge = true}) then refused = refused + 1 end\n"
                    "  end end\n"
                    "game.register_block{id = 'stone'}");
  if (!vm) return;
  auto edits = std::make_shared<BoundedEdits>();
  vm->set_world_edit(edits);
  for (auto _ : state) {
    if (!run(state, *vm)) return;
    edits->queued = 0;
  }
  state.counters["writes"] = benchmark::Counter(static_cast<double>(state.iterations()) * 4097,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetBlockIntoTheQueue)->Unit(benchmark::kMillisecond);

// The entity functions through the entity service the server attaches. Argument 0:
// `spawn_entity` then `despawn_entity` of each (two calls per entity), 1: `entity`,
// 2: `set_entity` of a position and a drive.
void BM_EntityCalls(benchmark::State& state) {
  const int calls = orrvik_bench::smoke_sized(100'000, 1'000);
  static constexpr const char* kBodies[] = {
      "local ids = {}\n"
      "  for i = 1, N do ids[i] = game.spawn_entity({pos = {x = i % 64, y = 1, z = 3},\n"
      "    collider = {width = 1.8, height = 5.4}}) end\n"
      "  for i = 1, N do game.despawn_entity(ids[i]) end",
      "local get = game.entity\n  for i = 1, N do get(target) end",
      "local set = game.set_entity\n"
      "  local spec = {pos = {x = 1, y = 2, z = 3}, drive = {walk = {x = 1, z = 0}}}\n"
      "  for i = 1, N do spec.pos.x = i % 64 set(target, spec) end",
  };
  const auto kind = static_cast<std::size_t>(state.range(0));
  auto vm =
      vm_with(state, "N = " + std::to_string(calls) + "\nfunction run() " + kBodies[kind] + " end");
  if (!vm) return;
  auto service = std::make_shared<orrvik_server::ent::Shared>(
      orrvik_server::ent::make_shared_population(), nullptr,
      std::make_shared<orrvik_server::transport::endpoint::Bodies>());
  vm->set_entity_access(service);
  orrvik_core::ent::Entity mob;
  mob.source = "m";
  mob.model = "m:pig";
  mob.collider = orrvik_core::phys::Shape{1.8f, 5.4f};
  mob.health = orrvik_core::ent::Health{10, 10};
  const auto target = service->spawn(mob);
  lua_State* L = vm->state();
  vm->push_environment("m");
  lua_pushinteger(L, static_cast<lua_Integer>(target->value));
  lua_setfield(L, -2, "target");
  lua_pop(L, 1);
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    if (!run(state, *vm)) return;
    ++rounds;
  }
  const double all_calls = static_cast<double>(rounds) * calls * (kind == 0 ? 2 : 1);
  state.counters["calls"] = all_calls;
  state.counters["calls_per_s"] = benchmark::Counter(all_calls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EntityCalls)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_runtime_api
