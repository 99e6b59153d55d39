// Stored records of the world database: one domain's entity batch save of 1,000 entities
// over 100 chunks (every record encoded, then one transaction of deletes and inserts),
// the load of one of those chunks, and a player's slots saved and restored.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bench_world.h"
#include "core/ent/store.h"
#include "core/persist/world_db.h"

namespace bench_dbrecords {

namespace {

using namespace orrvik_core;
using namespace orrvik_core::persist;

constexpr std::string_view kDomain = "overworld";

using orrvik_bench::BenchWorld;

/// `per_chunk` entities in each of `chunks` chunks: creatures with a body, a model, health
/// and a tag, and every fourth a dropped stack (every eighth a cut one of two materials).
std::vector<ChunkEntities> batch(int chunks, int per_chunk) {
  std::vector<ChunkEntities> out;
  for (int c = 0; c < chunks; ++c) {
    ChunkEntities chunk{{c % 10, 0, c / 10}, {}};
    for (int i = 0; i < per_chunk; ++i) {
      ent::Entity e;
      e.transform.chunk = chunk.pos;
      e.transform.local = {1.5f * static_cast<float>(i), 3.0f, 20.25f};
      e.transform.yaw = 0.5f;
      e.velocity = {0.01f, -0.2f, 0.0f};
      e.collider = phys::Shape{1.8f, 5.4f};
      e.model = "bench:creature";
      e.health = ent::Health{18, 20};
      e.nametag = ent::Nametag{ent::Nametag::Text{"bench"}};
      e.source = "bench";
      if (i % 4 == 0) {
        CellMaterials cells{};
        for (std::size_t k = 0; k < 9; ++k) cells[k] = 2;
        if (i % 8 == 0) cells[9] = 5;
        e.item = inventory::Stack::of_cells(cells, 12);
      }
      chunk.entities.push_back(std::move(e));
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

void BM_EntityBatchSave(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const auto chunks = batch(100, 10);
  for (auto _ : state) {
    if (!db.save_chunk_entities_batch_in(kDomain, chunks)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EntityBatchSave)->Unit(benchmark::kMillisecond);

void BM_EntityChunkLoad(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  const auto chunks = batch(100, 10);
  if (!db.save_chunk_entities_batch_in(kDomain, chunks)) std::abort();
  for (auto _ : state) {
    auto loaded = db.load_chunk_entities_in(kDomain, chunks[42].pos);
    if (!loaded || loaded->size() != 10) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_EntityChunkLoad)->Unit(benchmark::kMicrosecond);

void BM_PlayerSlotsSaveAndRestore(benchmark::State& state) {
  BenchWorld world;
  WorldDb db = world.open();
  inventory::Slots slots;
  slots.views.push_back({"player:main", std::vector<std::optional<inventory::Stack>>(36)});
  for (std::size_t i = 0; i < 36; i += 2) {
    inventory::Stack s;
    s.material = static_cast<MaterialId>(2 + i % 8);
    s.units = 27 * static_cast<std::uint32_t>(i + 1);
    slots.views[0].slots[i] = s;
  }
  const inventory::Slots tmpl = slots;
  const std::string uuid(64, 'a');
  for (auto _ : state) {
    if (!db.save_player_slots(uuid, slots)) std::abort();
    auto back = db.load_player_slots(uuid, tmpl);
    if (!back || !*back) std::abort();
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PlayerSlotsSaveAndRestore)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_dbrecords
