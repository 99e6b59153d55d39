// How fast the in-world session applies queued network events: a mixed stream of the
// small events a busy world sends every tick (chat, block edits, light layers, entity
// moves, particles, badges, HUD values, sounds), drained by the frames' `pump_network` calls. The
// payloads are moved into the session, as the network task hands them over.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/null_renderer.h"
#include "core/base/log.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/world/chunk.h"

namespace bench_client_events {

namespace {

namespace proto = orrvik_core::proto;
using client::net::Event;

// Chat lines are logged at info; the measured cost is the session's, not the terminal's.
const bool kQuietLog = [] {
  setenv("SPDLOG_LEVEL", "warn", 0);
  orrvik_core::log::init();
  return true;
}();

struct Session {
  Session() {
    auto link = client::net::Connection::in_process();
    events = std::make_unique<orrvik_server::runtime::ThreadSender<Event>>(std::move(link.events));
    commands_ = std::make_unique<orrvik_server::runtime::ThreadReceiver<client::net::Command>>(
        std::move(link.commands));
    client::app::Seams seams;
    seams.hud_vm =
        [](const auto&) -> std::expected<std::unique_ptr<client::app::HudVm>, std::string> {
      return std::unexpected("not measured");
    };
    app.emplace(client::app::App::with_seams({}, std::move(link.connection),
                                             std::make_unique<client::render::NullRenderer>(),
                                             client::input::Bindings{}, std::move(seams)));
    for (std::int32_t x = 0; x < 4; ++x) {
      const orrvik_core::ChunkPos pos{x, 0, 0};
      events->send(Event{Event::Chunk{
          pos, std::make_unique<orrvik_core::Chunk>(orrvik_core::Chunk::filled(pos, 1)), {}, {}}});
    }
    app->pump_network();
  }

  std::unique_ptr<orrvik_server::runtime::ThreadSender<Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<client::net::Command>> commands_;
  std::optional<client::app::App> app;
};

// Queues `count` events, cycling through ten kinds.
void queue_mixed(Session& session, int count) {
  using orrvik_core::light::LightLayer;
  for (int i = 0; i < count; ++i) {
    const auto x = static_cast<std::int32_t>(i % 64);
    switch (i % 10) {
      case 0:
        session.events->send(Event{Event::Chat{{}, "a line of chat " + std::to_string(i)}});
        break;
      case 1:
      case 2:
        session.events->send(Event{Event::BlockEdit{
            proto::Edit{proto::Edit::Block{{x, 3, x % 16}, static_cast<std::uint16_t>(i % 7)}}}});
        break;
      case 3:
        session.events->send(Event{Event::ChunkLight{
            {x % 4, 0, 0}, std::make_unique<LightLayer>(LightLayer::Uniform{0xF000})}});
        break;
      case 4: {
        std::vector<proto::EntityDelta> deltas(16);
        for (std::size_t k = 0; k < deltas.size(); ++k) deltas[k].id = k;
        session.events->send(
            Event{Event::EntitiesMoved{static_cast<std::uint64_t>(i), std::move(deltas)}});
        break;
      }
      case 5: {
        orrvik_core::particle::Burst burst;
        burst.pos = {x + 0.5, 2.5, 2.5};
        burst.count = 4;
        burst.lifetime = 1;
        session.events->send(Event{Event::Particles{{burst}}});
        break;
      }
      case 6: {
        orrvik_core::particle::Badge badge;
        badge.entity = static_cast<std::uint64_t>(x);
        badge.count = 1;
        badge.seconds = 5;
        session.events->send(Event{Event::Badge{badge}});
        break;
      }
      case 7:
        session.events->send(Event{Event::HudValues{"mod" + std::to_string(x % 4),
                                                    {{"hp", orrvik_core::hud::state::Value{}}}}});
        break;
      case 8: {
        proto::server_message::PlaySound sound;
        sound.sound = "m:step";
        session.events->send(Event{Event::PlaySound{std::move(sound)}});
        break;
      }
      default:
        session.events->send(Event{Event::TimeOfDay{static_cast<float>(i) * 0.001f}});
        break;
    }
  }
}

void BM_PumpNetworkMixed(benchmark::State& state) {
  Session session;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    session.app->deferred_events.clear();
    session.app->particles.particles.clear();
    queue_mixed(session, batch);
    state.ResumeTiming();
    // A frame applies its budget of events, at least one: a frame per event applies the
    // whole batch, the frames after the queue empties costing one look each.
    for (int frame = 0; frame < batch; ++frame) {
      benchmark::DoNotOptimize(session.app->pump_network());
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PumpNetworkMixed)->Arg(orrvik_bench::smoke_sized(10'000, 100));

}  // namespace

}  // namespace bench_client_events
