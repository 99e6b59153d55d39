// The scene assembly of one frame at its heaviest: 8,192 live particles, 4,096 mirrored
// entities (humanoids, half of them holding something, every eighth an item lying about)
// and 10,000 flickering blocks to choose the nearest 16 from, over the 27 chunks around
// the player.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_client_scene {

namespace {

using namespace std::chrono_literals;
namespace app = client::app;
using orrvik_core::ChunkPos;

constexpr orrvik_core::MaterialId kStone = 1;
constexpr orrvik_core::MaterialId kLamp = 2;

// Owns an in-process session together with the far ends of its connection: the event sender and
// the command receiver. They are kept as members so that both live as long as the session does.
// The session is declared last and is therefore destroyed first, before the ends and the clock
// value it reads.
struct Frame {
  Frame() {
    auto link = client::net::Connection::in_process();
    events = std::make_unique<orrvik_server::runtime::ThreadSender<client::net::Event>>(
        std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<client::net::Command>>(
        std::move(link.commands));
    app::Seams seams;
    // The factory returns an error in place of a HUD runtime, so no script work enters the
    // measured frame.
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
      return std::unexpected("not measured");
    };
    // The lambda keeps the address of this Frame, so the object must stay where it was built. Time
    // moves only when the benchmark changes `now`.
    seams.now = [this] { return now; };
    session.emplace(app::App::with_seams({}, std::move(link.connection),
                                         std::make_unique<client::render::NullRenderer>(),
                                         client::input::Bindings{}, std::move(seams)));
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  std::unique_ptr<orrvik_server::runtime::ThreadSender<client::net::Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<client::net::Command>> commands;
  std::optional<app::App> session;
};

// Writes the scene straight into the session's own stores, without sending events through the
// connection. The session must already be built.
void fill(Frame& frame, std::size_t particles, std::size_t entities, std::size_t lamps) {
  app::App& a = *frame.session;
  a.predictor.emplace();
  a.predictor->position = {24.5f, 9.0f, 24.5f};
  a.predictor->velocity = {0.3f, 0.0f, 0.2f};
  for (int x = -1; x <= 1; ++x) {
    for (int y = -1; y <= 1; ++y) {
      for (int z = -1; z <= 1; ++z) {
        const ChunkPos pos{x, y, z};
        // The nine chunks at y = -1 are solid stone; the other eighteen are air.
        a.chunks.insert(
            pos, orrvik_core::Chunk::filled(pos, y < 0 ? kStone : orrvik_core::material::kAir));
      }
    }
  }

  client::particles::Particle p;
  p.colour = {1, 1, 1, 1};
  p.lifetime = 1e9f;  // they outlive the run
  p.size = 0.1f;
  a.particles.particles.reserve(particles);
  for (std::size_t i = 0; i < particles; ++i) {
    // Particles lie on a 32 by 32 grid, 1,024 to a layer, and the layers start at y = 10. Index
    // 1025 lands at x 1, y 11, z 0. The divisions are done on integers before the casts, which
    // keeps the layers whole.
    p.position = {static_cast<double>(i % 32), 10.0 + static_cast<double>(i / 1024),
                  static_cast<double>(i / 32 % 32)};
    a.particles.particles.push_back(p);
  }

  std::vector<orrvik_core::proto::EntityDef> defs(entities);
  const orrvik_core::proto::StackDef stack{
      .material = kStone, .units = 1, .shape = 0, .detail = {}, .cells = {}};
  for (std::size_t i = 0; i < entities; ++i) {
    defs[i].id = i + 1;
    // Deals entities over the nine chunks at y = 0: index 5 goes to chunk x 1, z 0. The cast comes
    // before the subtraction because an unsigned 0 - 1 would wrap.
    defs[i].chunk = {static_cast<std::int32_t>(i % 3) - 1, 0,
                     static_cast<std::int32_t>(i / 3 % 3) - 1};
    defs[i].local = {static_cast<float>(i % 48), 1.0f, static_cast<float>(i / 48 % 48)};
    defs[i].model = "engine:humanoid";
    defs[i].collider = std::array<float, 2>{1.8f, 5.4f};
    if (i % 2 == 0) defs[i].hands[0] = stack;
    // Multiples of eight are also even, so these entities carry both a hand stack and an item.
    if (i % 8 == 0) defs[i].item = stack;
  }
  a.entities.spawned(defs, app::Duration::zero());

  a.block_models.flickers[kLamp] = {.rate = 4, .depth = 128};
  for (std::size_t i = 0; i < lamps; ++i) {
    const ChunkPos chunk{static_cast<std::int32_t>(i % 3) - 1, 0,
                         static_cast<std::int32_t>(i / 3 % 3) - 1};
    // Position of the lamp within its chunk, as nine consecutive lamps go to nine different
    // chunks. Lamp 2700 has b = 300, which gives the cell 12, 1, 2. Cells stay distinct up to
    // 4,096 lamps a chunk, well above the 1,112 needed for 10,000.
    const std::size_t b = i / 9;
    a.renderer->flickering_cells[chunk].push_back({kLamp, static_cast<std::uint8_t>(b % 16),
                                                   static_cast<std::uint8_t>(b / 256 % 16),
                                                   static_cast<std::uint8_t>(b / 16 % 16)});
  }
}

void BM_FollowBody(benchmark::State& state) {
  Frame frame;
  fill(frame, orrvik_bench::smoke_sized<std::size_t>(8192, 64),
       orrvik_bench::smoke_sized<std::size_t>(4096, 32),
       orrvik_bench::smoke_sized<std::size_t>(10000, 40));
  for (auto _ : state) {
    frame.now += 16ms;
    frame.session->follow_body(1.0f, 1.0f / 60);
    benchmark::DoNotOptimize(frame.session->renderer->flickering.count);
  }
  // Checks the count left by the last frame. Smoke runs place only 40 lamps and are not held to
  // 16.
  if (frame.session->renderer->flickering.count != 16 && !orrvik_bench::smoke()) {
    state.SkipWithError("expected 16 flickering lights");
  }
}
BENCHMARK(BM_FollowBody)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_scene
