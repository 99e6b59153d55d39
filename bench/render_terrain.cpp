// A regression figure for drawing generated terrain on llvmpipe, offscreen (not a GPU
// budget): the reference terrain mod's chunks within view distance 12 (horizontal and
// vertical, the client's default vertical distance) of a player standing on the ground,
// meshed by the client's mesher and handed to a `GpuRenderer` on a surfaceless EGL device,
// drawn at 1280 × 720 in the classic lighting mode with LP_NUM_THREADS=4 (set here unless
// given). Goal: p50 frame at most 250 ms (counter `p50_ms`). Each frame is timed from the
// renderer's work to the device having finished it. Counters: the draw calls and quads the
// world pass submitted per frame, the quads of the lists in view (`quads_in_view`, what it
// would submit drawing every list whole), chunks held and drawn. Light is full sun
// everywhere: what a frame costs does not depend on the light values. The smoke run takes
// view distance 2 and vertical 1. Before the timed frames, the frame is checked to be the
// image of every list drawn whole in key order (back-facing directions kept, chunks not
// reordered, none left out for lying outside the view) by the general world pipelines (not
// those built for the frame's switches).
// Measured on a machine loaded about once over (load 5 to 8 on 8 cores), taking turns with
// the build that drew every list whole in key order: p50 302 to 383 ms (that build 410 to
// 460 ms) for 0.89 million quads submitted of the 1.54 million in view, in 1,993 draw
// calls over 977 drawn chunks; the submitting thread busy 213 to 248 ms of each frame (288
// to 332 ms). By instruction counts (callgrind): the submitting thread 1.89 G a frame (2.55
// G), of which about 0.8 G does not depend on the quads; the four rasterising threads 4.8 G
// a frame (7.7 G), their fragments fewer with the nearest chunks drawn first. Vertical 4:
// p50 269 to 291 ms for 0.61 million quads of 0.99 million, in 1,250 calls.
// With the world pipelines built for the frame's switches (wind, tints, flicker, cloud shade
// and place fog off here, classic fixed), by instruction counts: the submitting thread 1.56
// G a frame (1.89 G; its vertex shading 0.26 G, was 0.53 G), the rasterising threads 4.02 G
// (4.81 G). Wall, loaded about one and a half times over (load 11 to 12), taking turns with
// the general pipelines: p50 461 to 618 ms (585 to 729 ms), the submitting thread busy 225
// to 283 ms (288 to 356 ms).
// Leaving out as well the face directions of a chunk whose faces all lie outside the view:
// 0.867 million quads in 1,868 calls (0.887 million in 1,993), the submitting thread 1.552 G
// a frame (1.563 G), the rasterising threads unchanged.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu_renderer.h"
#include "client/render/visibility.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "core/proto/records.h"
#include "core/world/interest.h"
#include "tests/core/support/reference_terrain.h"

namespace bench_render_terrain {

namespace {

namespace render = client::render;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

constexpr std::uint64_t kSeed = 20261214;
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

/// The chunks' lists in view of `camera` and their quads (cards counted as quads), stream
/// by stream as the renderer draws them, whole: what the world pass would submit without
/// leaving out back-facing directions.
struct FrameFigures {
  std::size_t draws = 0;
  std::uint64_t quads = 0;
  std::size_t visible = 0;
};

FrameFigures figures_of(const render::GpuRenderer& r, const render::Camera& camera) {
  std::vector<render::ListedChunk> listed;
  for (const auto& [key, mesh] : r.chunks().meshes()) listed.push_back({key, mesh.open_sky});
  render::FrameLists lists;
  render::ColumnTints tints;
  render::build_lists(lists, listed, camera.chunk, camera.offset,
                      render::Frustum::from_matrix(render::view_projection(camera, kWidth, kHeight)),
                      std::nullopt, tints);
  FrameFigures f{.visible = lists.visible.size()};
  const auto& meshes = r.chunks().meshes();
  const auto count = [&](const std::vector<render::VisibilityEntry>& list, auto stream,
                         std::uint32_t per_quad) {
    for (const auto& e : list) {
      const auto& mesh = meshes.at({e.chunk[0], e.chunk[1], e.chunk[2]});
      const auto& s = mesh.*stream;
      if (!s) continue;
      ++f.draws;
      f.quads += s->second / per_quad;
    }
  };
  for (const auto& e : lists.visible) {
    const auto& mesh = meshes.at({e.chunk[0], e.chunk[1], e.chunk[2]});
    if (mesh.opaque_index_count == 0) continue;
    ++f.draws;
    f.quads += mesh.opaque_index_count / 6;
  }
  count(lists.near_cutout, &render::ChunkMesh::cutout, 6);
  count(lists.far_cutout, &render::ChunkMesh::cutout, 6);
  count(lists.near_sprites, &render::ChunkMesh::sprites, 1);
  count(lists.visible, &render::ChunkMesh::glass, 6);
  count(lists.visible, &render::ChunkMesh::fluid, 6);
  return f;
}

/// The generated chunks around a player on the ground at block column (8, 8), meshed into
/// `r`; returns the player's camera.
std::optional<render::Camera> hold_terrain(render::GpuRenderer& r, std::uint8_t view,
                                           std::uint8_t vertical, std::string& error) {
  auto vm = orrvik_core::testing::reference_terrain_vm();
  client::world::ChunkStore store;
  client::mesher::Sight sight;
  MaterialId most = 0;
  std::vector<orrvik_core::proto::MaterialDef> materials;
  for (const auto& [name, id] : vm->registered_blocks()) {
    most = std::max(most, id);
    orrvik_core::proto::MaterialDef def;
    def.id = id;
    def.name = name;
    def.cutout = name == "terrain:leaves";
    def.transparent = name == "terrain:water";
    if (def.cutout) sight.cutout.insert(id);
    if (name == "terrain:water") store.fluid_materials[1] = id;
    materials.push_back(def);
  }
  // One plain tile per material.
  std::vector<std::optional<client::texture::Image>> slots;
  for (MaterialId m = 0; m <= most; ++m) {
    slots.push_back(client::texture::Image::solid(
        16, 16, {std::uint8_t(60 + 17 * m), std::uint8_t(180 - 11 * m), std::uint8_t(90 + 7 * m), 255}));
  }
  r.set_atlas(client::texture::Atlas::build(slots));
  r.set_tints(materials);
  const std::array<std::pair<std::uint16_t, float>, 1> opacity{{{store.fluid_materials[1], 0.7f}}};
  r.set_fluid_opacity(opacity);

  const auto generate = [&](ChunkPos pos) -> bool {
    auto made = vm->generate_chunk("overworld", kSeed, pos, 0);
    if (!made) {
      error = made.error().message();
      return false;
    }
    store.insert(pos, std::move(made->chunk));
    store.set_fluid(pos, std::move(made->fluid));
    store.set_light(pos, orrvik_core::light::LightLayer{
                             orrvik_core::light::LightLayer::Uniform{0xF000}});
    return true;
  };
  // The ground under the player: the highest solid block of column (8, 8), searched from the
  // mountain tops down.
  std::optional<std::int32_t> ground;
  for (std::int32_t cy = 15; cy >= -4 && !ground; --cy) {
    if (!generate({0, cy, 0})) return std::nullopt;
    const orrvik_core::Chunk& c = *store.chunk({0, cy, 0});
    for (std::int32_t y = 15; y >= 0 && !ground; --y) {
      if (!c.get_block_local({8, y, 8}).is_empty()) ground = cy * 16 + y + 1;
    }
  }
  if (!ground) {
    error = "no ground under the player";
    return std::nullopt;
  }
  const float eye = static_cast<float>(*ground) + 1.6f;
  const auto cy = static_cast<std::int32_t>(std::floor(eye / 16));
  const render::Camera camera{.chunk = {0, cy, 0},
                              .offset = {8.5f, eye - 16.0f * static_cast<float>(cy), 8.5f},
                              .yaw = 0.3f,
                              .pitch = -0.15f,
                              .fov_y = 1.2f,
                              .near = 0.05f,
                              .far = 1000};

  const auto around = orrvik_core::interest::chunks_around({0, cy, 0}, view, vertical);
  for (const ChunkPos& p : around) {
    if (store.chunk(p) == nullptr && !generate(p)) return std::nullopt;
  }
  for (const ChunkPos& p : around) {
    if (p.y == cy) {
      const auto tint = vm->chunk_tint("overworld", kSeed, p);
      if (tint) r.set_chunk_tint(p, *tint);
    }
    const client::world::ChunkFluid fluid(store, p);
    const auto grid = client::mesher::SubNodeGrid::from_chunk_with_fluid(
        *store.chunk(p), store.neighbours(p), fluid, sight);
    r.set_chunk(p, client::mesher::mesh_chunk(grid, client::world::ChunkLight(store, p)));
  }
  return camera;
}

// Frames of the terrain within `view` and `vertical` in `lighting` with `quality` shadows.
void run_frames(benchmark::State& state, std::uint8_t view, std::uint8_t vertical,
                std::uint8_t lighting, std::uint8_t quality) {
  setenv("LP_NUM_THREADS", "4", 0);  // before the device exists: llvmpipe reads it once
  render::gpu::EglInstance instance;
  auto opened = render::Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  render::GpuRenderer r(*opened, 0, kWidth, kHeight);
  std::string error;
  const auto camera = hold_terrain(r, view, vertical, error);
  if (!camera) {
    state.SkipWithError(error.c_str());
    return;
  }
  r.look.lighting_mode = lighting;
  r.look.shadow_quality = quality;
  r.look.clock = 70;
  r.look.fog_horizontal = 16.0f * view;
  r.look.fog_vertical = 16.0f * view;
  auto colour = opened->device->create_texture(
      {.label = "frame",
       .width = kWidth,
       .height = kHeight,
       .format = r.target_format(),
       .usage = render::gpu::kTextureRenderAttachment | render::gpu::kTextureCopySrc});
  const auto target = opened->device->create_view(colour);
  // One frame first: pipelines are compiled and buffers placed on first use.
  r.render_into(target, *camera, kWidth, kHeight);
  glFinish();
  // What makes the frame cheaper must not change it: the image is the one of every list
  // drawn whole, in key order, by the general pipelines.
  const auto texels = [&](bool plain) {
    r.skip_back_faces = !plain;
    r.opaque_near_first = !plain;
    r.fixed_pipelines = !plain;
    r.skip_outside_faces = !plain;
    r.render_into(target, *camera, kWidth, kHeight);
    return opened->queue->read_texture(*colour);
  };
  const auto plain = texels(true);
  const auto measured = texels(false);
  if (!plain || !measured || *plain != *measured) {
    state.SkipWithError(
        "the frame differs from the one of every list drawn whole in key order by the general "
        "pipelines");
    return;
  }

  std::vector<double> frames;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    r.render_into(target, *camera, kWidth, kHeight);
    glFinish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    frames.push_back(took.count() * 1e3);
  }
  std::sort(frames.begin(), frames.end());
  const FrameFigures f = figures_of(r, *camera);
  const auto& submitted = r.world_pass_figures();
  state.counters["p50_ms"] = frames.empty() ? 0.0 : frames[frames.size() / 2];
  state.counters["draw_calls"] = static_cast<double>(submitted.draws);
  state.counters["quads"] = static_cast<double>(submitted.quads);
  state.counters["quads_in_view"] = static_cast<double>(f.quads);
  state.counters["chunks_held"] = static_cast<double>(r.stats().meshes);
  state.counters["chunks_drawn"] = static_cast<double>(r.stats().drawn);
}

void TerrainFrame(benchmark::State& state) {
  run_frames(state, static_cast<std::uint8_t>(state.range(0)),
             static_cast<std::uint8_t>(state.range(1)), render::kLightingClassic, 0);
}
// Arguments: view distance, vertical view distance. Beside the figure, vertical 4 (the
// surface band alone) shows how much the chunks below and above add.
BENCHMARK(TerrainFrame)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (orrvik_bench::smoke()) {
        b->Args({2, 1});
        return;
      }
      b->Args({12, 12})->Args({12, 4});
    })
    ->Iterations(orrvik_bench::smoke_sized(30, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the beautiful mode's cascades cost against the classic mode, over the surface band
// (view 12, vertical 4). Arguments: lighting mode (1 classic, 2 beautiful), shadow quality
// (0 off to 3 high). Measured on a machine loaded about two and a half times over (load 20 on
// 8 cores), p50: classic 1,272 ms; beautiful without cascades 1,081 ms, low 2,072 ms, medium
// 2,349 ms, high 2,982 ms; the cascades' passes add about 520 ms of the submitting thread's
// own time (the vertices of every caster, once per cascade whose volume it touches).
void LightingFrame(benchmark::State& state) {
  const std::uint8_t view = orrvik_bench::smoke_sized(12, 2);
  const std::uint8_t vertical = orrvik_bench::smoke_sized(4, 1);
  run_frames(state, view, vertical, static_cast<std::uint8_t>(state.range(0)),
             static_cast<std::uint8_t>(state.range(1)));
}
BENCHMARK(LightingFrame)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Args({render::kLightingClassic, 0});
      if (orrvik_bench::smoke()) {
        b->Args({render::kLightingBeautiful, 1});
        return;
      }
      for (std::int64_t quality = 0; quality < 4; ++quality) {
        b->Args({render::kLightingBeautiful, quality});
      }
    })
    ->Iterations(orrvik_bench::smoke_sized(10, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_render_terrain
