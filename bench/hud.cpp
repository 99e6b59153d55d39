// The HUD script VM against the 16.7 ms of a 60 Hz frame: eight scripts drawing twenty
// commands each (at most 0.5 ms a frame); eight scripts each running to its instruction
// budget, in a plain loop and in a loop of drawing calls (the HUD's worst case: reported,
// not bounded); the state table of a 36-slot inventory (at most 20 us).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/script/hud_vm/hud_table.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_hud {

namespace {

namespace hud_vm = orrvik_core::script::hud_vm;
namespace state = orrvik_core::hud::state;

// A full 36-slot inventory of mixed stacks, with HUD values for the scripts' mods.
state::State inventory() {
  state::State s;
  for (std::uint32_t i = 0; i < 36; ++i) {
    state::Carried stack{"stone_" + std::to_string(i), {}, "a detail line", 27 * i + 5, 0,
                         static_cast<std::uint16_t>(i)};
    if (i % 3 == 1) stack.shape = 0b111111111;
    if (i % 3 == 2) stack.cells.assign(27, static_cast<std::uint16_t>(i));
    s.slots.push_back(std::move(stack));
  }
  s.offhand = s.slots[3];
  s.looking_at = state::LookingAt{10, 64, -3, 2, "grass"};
  s.tool = state::HeldTool{"pick", "Pickaxe", "round"};
  s.dig = 420;
  for (int m = 0; m < 8; ++m)
    for (int v = 0; v < 8; ++v)
      s.hud_values["mod" + std::to_string(m)]["value" + std::to_string(v)] =
          state::Value{state::Number{v * 1.5}};
  return s;
}

// Twenty commands of every kind, reading the state as a real HUD does.
constexpr const char* kTwentyCommands = R"lua(
hud.on_draw(function(s)
  for i = 1, 4 do
    local stack = s.carried[i]
    hud.rect{anchor = 'bottom', x = -200 + i * 44, y = 10, w = 40, h = 40, colour = {0, 0, 0, 120}}
    hud.text{anchor = 'bottom', x = -200 + i * 44, y = 12, text = stack and stack.name or '', size = 14}
    hud.icon{anchor = 'bottom', x = -196 + i * 44, y = 14, size = 32, material = stack and stack.material or 0}
  end
  hud.bar{anchor = 'top_left', x = 10, y = 10, w = 200, h = 12, fill = (s.values.value3 or 0) / 10,
          colour = {200, 40, 40}}
  hud.bar{anchor = 'top_left', x = 10, y = 26, w = 200, h = 12, fill = s.dig or 0}
  hud.text{anchor = 'top_right', x = 10, y = 10, text = string.format('%.1f %.1f %.1f', s.x, s.y, s.z)}
  hud.text{anchor = 'top_right', x = 10, y = 30, text = s.tool and s.tool.name or 'hand'}
  hud.image{anchor = 'centre', x = -8, y = -8, w = 16, h = 16, hash = ('ab'):rep(32)}
  hud.rect{anchor = 'centre', x = -1, y = -1, w = 2, h = 2}
  hud.text{anchor = 'left', x = 10, text = s.looking_at and s.looking_at.name or ''}
  hud.text{anchor = 'left', x = 10, y = 20, text = tostring(s.selected)}
end)
)lua";

hud_vm::HudVm vm_with(const hud_vm::Limits& limits, const char* source, benchmark::State& state) {
  auto vm = hud_vm::HudVm::new_(limits);
  if (!vm) {
    state.SkipWithError("no VM");
    std::abort();
  }
  for (int m = 0; m < 8; ++m)
    if (!vm->load("mod" + std::to_string(m), source)) state.SkipWithError("a script did not load");
  return std::move(*vm);
}

void BM_HudEightScriptsOfTwentyCommands(benchmark::State& state) {
  auto vm = vm_with(hud_vm::Limits{}, kTwentyCommands, state);
  const state::State s = inventory();
  for (auto _ : state) {
    auto faults = vm.draw(s);
    if (!faults.empty()) state.SkipWithError(faults[0].message.c_str());
    benchmark::DoNotOptimize(vm.frame().commands.data());
  }
  state.counters["commands"] = static_cast<double>(vm.frame().commands.size());
}
BENCHMARK(BM_HudEightScriptsOfTwentyCommands)->Unit(benchmark::kMicrosecond);

// Each script fails every frame at its budget; it never rests nor is switched off here, so
// every frame pays for all eight. Arg 0: a plain loop; 1: a loop of drawing calls, whose
// work in C++ is charged per call.
void BM_HudEightScriptsAtTheirBudget(benchmark::State& state) {
  hud_vm::Limits limits;
  limits.sit_out_frames = 0;
  limits.max_failures = std::numeric_limits<std::uint32_t>::max();
  const char* source =
      state.range(0) == 0
          ? "hud.on_draw(function() while true do end end)"
          : "hud.on_draw(function() while true do pcall(hud.rect, {w = 1}) end end)";
  auto vm = vm_with(limits, source, state);
  const state::State s = inventory();
  for (auto _ : state) {
    auto faults = vm.draw(s);
    if (faults.size() != 8) state.SkipWithError("expected eight budget faults");
  }
}
BENCHMARK(BM_HudEightScriptsAtTheirBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HudStateTableOf36Slots(benchmark::State& state) {
  const state::State s = inventory();
  lua_State* L = luaL_newstate();
  for (auto _ : state) {
    if (!hud_vm::push_state_table(L, s, "mod3")) state.SkipWithError("no table");
    lua_settop(L, 0);
  }
  lua_close(L);
}
BENCHMARK(BM_HudStateTableOf36Slots)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_hud
