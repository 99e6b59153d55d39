// World sounds in the session: one frame's `App::play_heard` with 64 placed loops running and
// no new sound event, the camera turning a little every frame, so that every loop is
// re-aimed at the listener (its distance gain and pan worked out and two glides queued).
// The mixer is one the benchmark renders; its blocks are mixed outside the measured time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_client_sounds {

namespace {

using client::app::App;
using client::audio::mixer::Mixer;

constexpr std::uint32_t kHertz = 48'000;
constexpr std::size_t kLoops = 64;
/// Frames the device mixes at a time.
constexpr std::size_t kBlock = 512;

App session() {
  auto link = client::net::Connection::in_process();
  client::app::Seams seams;
  seams.hud_vm =
      [](const auto&) -> std::expected<std::unique_ptr<client::app::HudVm>, std::string> {
    return std::unexpected("not measured");
  };
  return App::with_seams({}, std::move(link.connection),
                         std::make_unique<client::render::NullRenderer>(), {}, std::move(seams));
}

void BM_PlayHeardWith64Loops(benchmark::State& state) {
  App app = session();
  app.mixer = Mixer::rendered({}, kHertz);
  app.mixer.insert("mod:wind", {std::vector<float>(2 * kHertz, 0.25f), kHertz, 2}, 1.0f, 0.0f);
  app.camera = {.chunk = {0, 4, 0}, .offset = {8, 8, 8}};
  // The loops on a ring around the listener, all within hearing.
  for (std::size_t i = 0; i < kLoops; ++i) {
    const double angle = 6.283185307179586 * static_cast<double>(i) / kLoops;
    orrvik_core::proto::server_message::StartLoop loop;
    loop.id = "mod:loop" + std::to_string(i);
    loop.sound = "mod:wind";
    loop.pos = {8 + 10 * std::cos(angle), 72 + static_cast<double>(i % 5),
                8 + 10 * std::sin(angle)};
    loop.radius = 24;
    loop.gain = 1;
    loop.fade_ticks = 10;
    app.deferred_events.push_back(client::net::Event::LoopStarted{std::move(loop)});
  }
  app.play_heard();
  std::vector<float> block(2 * kBlock);
  app.mixer.render(block);
  if (app.mixer.playing().size() != kLoops) state.SkipWithError("the loops did not start");

  std::size_t frames = 0;
  for (auto _ : state) {
    app.yaw += 0.01f;
    app.play_heard();
    // The audio thread's blocks take the queued glides: here every 16 frames, unmeasured.
    if (++frames % 16 == 0) {
      state.PauseTiming();
      app.mixer.render(block);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLoops));
}
BENCHMARK(BM_PlayHeardWith64Loops)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_sounds
