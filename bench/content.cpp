// Content registration at scale: 60,000 blocks and items registered by one mod, reading
// them back through the readers, and resolving a tool's speeds over that set.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "core/base/fileio.h"
#include "core/world/material.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/records.h"

namespace bench_content {

namespace {

using orrvik_core::script::LuaVm;
namespace vm = orrvik_core::script::vm;

// The bulk mod of the tests (60,000 blocks and items from a loop) and one tool.
constexpr const char* kTool =
    "game.register_tool{id = 'pick', speeds = {['#even'] = 2, ['#odd'] = 3, ['bulk:n00000'] = 9}}";

// Creates a fresh VM and loads the bulk script with the tool appended, as one mod. Returns null
// when the script cannot be read or the mod fails to load.
std::unique_ptr<LuaVm> loaded() {
  const auto dir = std::filesystem::path(ORRVIK_FIXTURES) / "script_content" / "bulk";
  auto text = orrvik_core::fileio::read_text(dir / "init.lua");
  auto vm = LuaVm::create(LuaVm::kServerMemoryLimit, 1'000'000'000).value();
  // The failed read is tested first, so `text` is dereferenced only when it holds a script. The
  // newline keeps the tool's registration off the script's last line, where a trailing comment
  // would swallow it.
  if (!text || !vm->load_mod("bulk", *text + "\n" + kTool, dir)) return nullptr;
  return vm;
}

// Each iteration reads the script, creates the VM, runs the registrations and destroys the VM
// again, so the figure covers all four.
void BM_Register60000(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = loaded();
    if (!vm) state.SkipWithError("load");
    benchmark::DoNotOptimize(vm.get());
  }
}
BENCHMARK(BM_Register60000)->Unit(benchmark::kMillisecond);

// The VM is loaded once before the loop, which keeps registration out of the figure; only the
// reader call repeats. The other reader benchmarks follow the same pattern.
void BM_ReadBlocks(benchmark::State& state) {
  auto vm = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(vm->registered_blocks());
}
BENCHMARK(BM_ReadBlocks)->Unit(benchmark::kMillisecond);

void BM_ReadBlockRules(benchmark::State& state) {
  auto vm = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(vm->registered_block_rules());
}
BENCHMARK(BM_ReadBlockRules)->Unit(benchmark::kMillisecond);

void BM_ReadBlockTextures(benchmark::State& state) {
  auto vm = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(vm->registered_block_textures());
}
BENCHMARK(BM_ReadBlockTextures)->Unit(benchmark::kMillisecond);

void BM_ReadItems(benchmark::State& state) {
  auto vm = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(vm->registered_items());
}
BENCHMARK(BM_ReadItems)->Unit(benchmark::kMillisecond);

// Tools, rules and the material registry are gathered before the loop, so only the resolving is
// timed.
void BM_ResolveToolSpeeds(benchmark::State& state) {
  auto vm = loaded();
  auto tools = vm->registered_tools();
  auto rules = vm->registered_block_rules();
  orrvik_core::material::Registry materials;
  // Enters the block names into a separate registry before any resolving. The ids that come with
  // the names are not used here.
  for (const auto& [name, id] : vm->registered_blocks()) (void)materials.register_name(name);
  for (auto _ : state) benchmark::DoNotOptimize(vm::resolve_tool_speeds(tools, rules, materials));
}
BENCHMARK(BM_ResolveToolSpeeds)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_content
