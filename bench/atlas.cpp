// The block texture atlas: `Atlas::build` plus its mip chain for 256 slots of typical tiles
// with half of them marked alpha-tested (target: at most 10 ms), 4,096 (at most 150 ms) and
// 65,536 (an 8,192 × 8,192 level 0 of 256 MiB), and the session's adoption of a material
// table of 4,096 and 65,536 ids: the tables, atlas and tile map alone, and `App::adopt_atlas`
// whole. Each reports the peak of heap bytes held during one run beyond what was held
// before it.
//
// Fresh pages cost their first touch: the atlas asks for huge pages for its large buffers,
// and the times at 65,536 slots swing with how many the kernel can hand out at the moment.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <vector>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/app/atlas.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "client/texture/atlas.h"
#include "core/base/log.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/world/chunk.h"

namespace {

// Live heap bytes and their high-water mark, kept by the operator new below.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_high{0};

void note_allocated(void* p) {
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t high = g_high.load();
  while (now > high && !g_high.compare_exchange_weak(high, now)) {
  }
}

}  // namespace

// Opaque to the optimiser, for the reason bench/support/counting_new.cpp gives.
[[gnu::noipa]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
[[gnu::noipa]] void operator delete(void* p) noexcept {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
[[gnu::noipa]] void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace bench_atlas {

namespace {

using client::texture::Atlas;
using client::texture::Image;
using orrvik_core::MaterialId;
using orrvik_core::proto::MaterialDef;

/// A painted tile: colours under fine noise; a marked one (leaves, grass) has about four
/// in ten texels transparent.
Image typical_tile(std::uint32_t seed, bool marked) {
  Image tile = Image::solid(16, 16, {0, 0, 0, 255});
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < 256; ++i) {
    noise = noise * 1664525u + 1013904223u;
    std::uint8_t* p = &tile.pixels[i * 4];
    p[0] = static_cast<std::uint8_t>(seed * 37 + (noise >> 28));
    p[1] = static_cast<std::uint8_t>(seed * 91 + (noise >> 27));
    p[2] = static_cast<std::uint8_t>(seed * 13 + (noise >> 29));
    if (marked && (noise >> 24) % 10 < 4) p[3] = 0;
  }
  return tile;
}

/// The measured size: `full` in a measuring run, at most 256 in the smoke run.
std::size_t sized(std::int64_t full) {
  return orrvik_bench::smoke_sized<std::size_t>(static_cast<std::size_t>(full),
                                                std::min<std::size_t>(full, 256));
}

void report_peak(benchmark::State& state, std::int64_t before, std::int64_t high) {
  state.counters["peak_heap_mib"] = static_cast<double>(high - before) / (1 << 20);
}

void BM_AtlasBuildAndMips(benchmark::State& state) {
  const std::size_t count = sized(state.range(0));
  std::vector<std::optional<Image>> slots;
  for (std::size_t i = 0; i < count; ++i)
    slots.emplace_back(typical_tile(static_cast<std::uint32_t>(i), i % 2 == 1));
  std::int64_t high = 0;
  std::int64_t before = 0;
  std::uint32_t side = 0;
  for (auto _ : state) {
    before = g_live.load();
    g_high.store(before);
    Atlas atlas = Atlas::build(slots);
    for (std::size_t i = 1; i < count; i += 2) atlas.alpha_test[i] = 1;
    std::vector<Image> chain = atlas.mips();
    benchmark::DoNotOptimize(chain);
    high = g_high.load();
    side = atlas.image.width;
  }
  report_peak(state, before, high);
  state.counters["atlas_side"] = side;
}
BENCHMARK(BM_AtlasBuildAndMips)->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

/// A material table of `count` ids as a large modded server sends it: every block
/// textured, a quarter cutout, some passable, a few slippery, a few modelled or flickering.
std::vector<MaterialDef> material_table(std::size_t count) {
  std::vector<MaterialDef> table;
  for (std::size_t i = 0; i < count; ++i) {
    MaterialDef m;
    m.id = static_cast<MaterialId>(i);
    m.name = "bench:material_" + std::to_string(i);
    if (i == 0) {
      m.name = "engine:air";
      m.passable = true;
      table.push_back(std::move(m));
      continue;
    }
    m.texture = orrvik_core::proto::Bytes32{static_cast<std::uint8_t>(i)};
    m.cutout = i % 4 == 1;
    m.passable = i % 8 == 3;
    m.friction = i % 16 == 5 ? 0.2f : 1.0f;
    m.is_block = i % 32 != 7;
    if (i % 64 == 9) m.model = "bench:model";
    if (i % 64 == 11) m.flicker = orrvik_core::proto::MaterialFlicker{.rate = 4, .depth = 2};
    if (i % 10 == 0) m.step_sound = "bench:step";
    table.push_back(std::move(m));
  }
  return table;
}

void BM_AdoptMaterials(benchmark::State& state) {
  const std::size_t count = sized(state.range(0));
  const std::vector<MaterialDef> table = material_table(count);
  std::map<MaterialId, Image> tiles;
  for (const MaterialDef& m : table)
    if (m.texture) tiles.emplace(m.id, typical_tile(m.id, m.cutout));
  std::int64_t high = 0;
  std::int64_t before = 0;
  for (auto _ : state) {
    before = g_live.load();
    g_high.store(before);
    client::app::Adoption adoption = client::app::adopt_materials(table, tiles);
    benchmark::DoNotOptimize(adoption);
    high = g_high.load();
  }
  report_peak(state, before, high);
}
BENCHMARK(BM_AdoptMaterials)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

/// The whole adoption by a session whose renderer draws nothing (so without the upload and
/// its mip chain, which BM_AtlasBuildAndMips measures), with 125 chunks held to be marked.
void BM_AdoptAtlas(benchmark::State& state) {
  const std::size_t count = sized(state.range(0));
  const std::vector<MaterialDef> table = material_table(count);
  std::map<MaterialId, Image> tiles;
  for (const MaterialDef& m : table)
    if (m.texture) tiles.emplace(m.id, typical_tile(m.id, m.cutout));
  auto link = client::net::Connection::in_process();
  client::app::Seams seams;
  seams.hud_vm =
      [](const auto&) -> std::expected<std::unique_ptr<client::app::HudVm>, std::string> {
    return std::unexpected("not measured");
  };
  client::app::App app = client::app::App::with_seams(
      {}, std::move(link.connection), std::make_unique<client::render::NullRenderer>(), {},
      std::move(seams));
  for (std::int32_t x = 0; x < 5; ++x)
    for (std::int32_t y = 0; y < 5; ++y)
      for (std::int32_t z = 0; z < 5; ++z)
        app.chunks.insert({x, y, z}, orrvik_core::Chunk::filled({x, y, z}, 1));
  std::int64_t high = 0;
  std::int64_t before = 0;
  for (auto _ : state) {
    before = g_live.load();
    g_high.store(before);
    app.adopt_atlas(table, tiles);
    high = g_high.load();
  }
  report_peak(state, before, high);
}
BENCHMARK(BM_AdoptAtlas)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_atlas
