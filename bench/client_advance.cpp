// One frame of the in-world session's advance that owes four movement inputs: the sky
// sampled into the renderer, the fog at the eye, four body steps predicted over held chunks
// and sent, and the selection outlined.
#include <benchmark/benchmark.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "bench/client_session.h"
#include "client/app/app.h"
#include "client/net/connection.h"

namespace bench_client_advance {

namespace {

namespace app = client::app;
using orrvik_core::ChunkPos;

constexpr orrvik_core::MaterialId kStone = 1;

using orrvik_bench::session;

void BM_AdvanceFourTicks(benchmark::State& state) {
  auto link = client::net::Connection::in_process();
  app::App a = session(std::move(link.connection));
  // Air around the body's chunk, stone under it.
  for (int x = -1; x <= 1; ++x) {
    for (int y = -1; y <= 1; ++y) {
      for (int z = -1; z <= 1; ++z) {
        const ChunkPos pos{x, y, z};
        a.chunks.insert(pos, orrvik_core::Chunk::filled(pos, y < 0 ? kStone : 0));
      }
    }
  }
  a.predictor = client::predict::Predictor::joining({8, 0, 8}, 100);
  a.input_seq = 100;
  a.joined = true;
  a.pitch = -0.6f;  // looking at the floor ahead: a selection to outline

  client::camera::Controls walk;
  walk.sprint = true;
  std::size_t sent = 0;
  float way = 1;
  for (auto _ : state) {
    // Forth and back, so the body stays inside the held chunks.
    client::camera::Controls controls = walk;
    controls.movement = {way, 0, 0};
    way = -way;
    a.advance(controls, 0.2f);  // four inputs' worth
    while (link.commands.try_recv()) ++sent;
  }
  if (sent != 4 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("expected four inputs a frame");
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_AdvanceFourTicks)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_advance
