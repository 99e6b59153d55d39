// The session's diagnostics and HUD scripts against the 16.7 ms of a 60 Hz frame: the
// sixteen overlay lines of a session with a full inventory (rebuilt every frame while
// shown), one frame-log line, and the per-frame HUD state run through eight scripts that
// each spend nearly all of their 200,000-instruction budget.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_overlay {

namespace {

namespace app = client::app;
using orrvik_core::ChunkPos;

constexpr orrvik_core::MaterialId kStone = 5;

// A session placed before a stone wall, carrying 36 stacks, with a table of 40 materials.
app::App placed_session(app::Seams seams = {}) {
  if (!seams.hud_vm) {
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
      return std::unexpected("none here");
    };
  }
  auto link = client::net::Connection::in_process();
  app::App a = app::App::with_seams({}, std::move(link.connection),
                                    std::make_unique<client::render::NullRenderer>(),
                                    client::input::Bindings{}, std::move(seams));
  for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{0, 0, -1}}) {
    a.chunks.insert(pos, orrvik_core::Chunk::filled(pos, orrvik_core::material::kAir));
  }
  for (std::int32_t x = 0; x < 16; ++x) {
    for (std::int32_t y = 3; y <= 5; ++y) {
      (void)a.chunks.write_block({x, y, 1}, orrvik_core::BlockValue::Full{kStone});
    }
  }
  client::predict::Predictor body;
  body.position = {24.5f, 10.0f, 0.5f};
  a.predictor = body;
  for (std::uint16_t id = 0; id < 40; ++id) a.material_names[id] = "mod:m" + std::to_string(id);
  for (std::uint32_t i = 0; i < 36; ++i) {
    orrvik_core::proto::StackDef stack;
    stack.material = static_cast<orrvik_core::MaterialId>(2 + i);
    stack.units = 27 * i + 5;
    if (i < 9) a.hotbar.emplace_back(stack);
    a.inventory.push_back(std::move(stack));
  }
  orrvik_core::proto::ToolDef pick;
  pick.id = "pick";
  pick.name = "Pickaxe";
  pick.brush = "block";
  a.tools = {pick};
  a.world_seed = 42;
  a.sky = client::sky::Sky::new_(24'000, {orrvik_core::proto::SkyFrame{}}, {});
  a.sky.set_time(0.4f);
  for (int m = 0; m < 8; ++m) {
    a.hud_values["mod" + std::to_string(m)]["hp"] =
        orrvik_core::hud::state::Value{orrvik_core::hud::state::Number{7}};
  }
  return a;
}

void BM_OverlayLines(benchmark::State& state) {
  app::App a = placed_session();
  if (!a.looking_at()) state.SkipWithError("the wall is not in sight");
  for (auto _ : state) {
    auto lines = a.hud();
    benchmark::DoNotOptimize(lines.data());
  }
  std::move(a).shutdown();
}
BENCHMARK(BM_OverlayLines)->Unit(benchmark::kMicrosecond);

void BM_FrameLogLine(benchmark::State& state) {
  app::App a = placed_session();
  if (!a.log_frames_to("/dev/null")) state.SkipWithError("no log");
  const app::Timings timings{0.4f, 1.2f, 0.3f, 0.1f, 6.5f, 0.8f, 2.1f};
  for (auto _ : state) {
    // The log stops after its last line; keep it writing.
    if (a.frame_log->lines == app::App::kMaxFrameLogLines) a.frame_log->lines = 0;
    a.log_frame(timings, true);
  }
  std::move(a).shutdown();
}
BENCHMARK(BM_FrameLogLine)->Unit(benchmark::kNanosecond);

// Eight scripts each counting through about 180,000 instructions and drawing one text.
constexpr const char* kNearlyTheBudget = R"lua(
hud.on_draw(function(s)
  local n = 0
  for i = 1, 90000 do n = n + 1 end
  hud.text{text = tostring(n + s.selected)}
end)
)lua";

void BM_RunHudScriptsEightAtTheBudget(benchmark::State& state) {
  app::Seams seams;
  seams.hud_vm = [](const orrvik_core::script::hud_vm::Limits& limits)
      -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
    auto vm = app::HudVm::new_(limits);
    if (!vm) return std::unexpected(vm.error().message());
    return std::make_unique<app::HudVm>(std::move(*vm));
  };
  app::App a = placed_session(std::move(seams));
  if (!a.hud_vm) {
    state.SkipWithError("no HUD VM");
    return;
  }
  for (int m = 0; m < 8; ++m) {
    if (!a.hud_vm->load("mod" + std::to_string(m), kNearlyTheBudget)) {
      state.SkipWithError("a script did not load");
    }
  }
  for (auto _ : state) {
    a.run_hud_scripts();
    if (!a.notices.empty()) state.SkipWithError(a.notices.front().c_str());
  }
  state.counters["commands"] = static_cast<double>(a.hud_vm->frame().commands.size());
  std::move(a).shutdown();
}
BENCHMARK(BM_RunHudScriptsEightAtTheBudget)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_overlay
