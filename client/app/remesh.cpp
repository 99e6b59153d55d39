// The meshing driver: the chunks the store marked, meshed nearest first under a frame
// budget, with at most one chunk's job carried over to the next frame.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "client/mesher/cull.h"
#include "client/mesher/shade.h"
#include "client/render/renderer.h"
#include "client/world/chunk_views.h"

namespace client::app {

// Named inside the file's own namespace: the library is compiled in unity batches.
namespace remesh_driver {
namespace {

using orrvik_core::ChunkPos;
using Clock = Seams::Clock;

/// Meshing time of a frame's ordinary chunks, from the start of `remesh`.
constexpr Clock::duration kBudget = std::chrono::nanoseconds(2'000'000);
/// Ordinary (not edited) chunks meshed a frame at most.
constexpr std::size_t kOrdinaryPerFrame = 4;
constexpr int kFaces = 6;
constexpr std::int32_t kSlices = 48;

float milliseconds(Clock::duration d) {
  return std::chrono::duration<float, std::milli>(d).count();
}

/// True when every block of `chunk` is a whole block of air.
bool all_air(const orrvik_core::Chunk& chunk) {
  if (chunk.live() != 1) return false;
  for (const orrvik_core::PaletteEntry& entry : chunk.palette()) {
    if (entry.count == 0) continue;
    const auto* full = std::get_if<orrvik_core::block::Full>(&entry.content.kind);
    return full != nullptr && full->material == 0;
  }
  return false;
}

/// Puts `positions` from `from` on back into the store's dirty set.
void put_back(world::ChunkStore& store, const std::vector<ChunkPos>& positions, std::size_t from) {
  for (std::size_t i = from; i < positions.size(); ++i) store.mark_dirty(positions[i]);
}

}  // namespace
}  // namespace remesh_driver

std::variant<Meshed, InFlight> App::drive(
    InFlight job, const world::ChunkLight& light,
    std::optional<Seams::Clock::time_point> budget_start) {
  using namespace remesh_driver;
  while (job.face < kFaces) {
    const int axis = job.face / 2;
    const bool positive = (job.face & 1) != 0;
    // Most slices hold no face and cost next to nothing: the clock is read only after a
    // stage that did work.
    bool worked = true;
    if (!job.culled) {
      mesher::cull_face(job.grid, axis, positive, job.scratch);
      job.culled = true;
    } else {
      const auto& faced = job.scratch.faced;
      worked = (((faced[0] | faced[1] | faced[2] | faced[3]) >> job.slice) & 1u) != 0;
      mesher::shade_slice(job.grid, light, job.scratch, axis, positive, job.slice);
      if (++job.slice == kSlices) {
        job.slice = 0;
        job.culled = false;
        if (++job.face == kFaces) break;
      }
    }
    if (worked && budget_start && time_between(*budget_start, now_()) >= kBudget) return job;
  }
  mesher::Mesh mesh = mesher::Scratch::finish(std::move(job.scratch), job.grid, spare_scratch);
  mesher::take_instances(job.grid, light, mesh);
  return Meshed{.pos = job.pos, .mesh = std::move(mesh)};
}

void App::show_mesh(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  const world::MeshBudget::Admission admission =
      mesh_budget.admit(pos, world::mesh_bytes(mesh), store_position(camera.chunk));
  if (renderer) {
    for (const orrvik_core::ChunkPos& far : admission.evicted)
      renderer->remove_chunk(display_position(far));
    if (admission.kept) {
      renderer->set_chunk(display_position(pos), mesh);
    } else {
      renderer->remove_chunk(display_position(pos));
    }
  }
  tell_meshes_left_out();
}

void App::tell_meshes_left_out() {
  const auto& first = mesh_budget.first_left_out();
  if (first && !std::exchange(cap_notes.meshes, true)) {
    warn("the server's chunks need more than " + std::to_string(mesh_budget.most() >> 20) +
         " MiB of meshes; the farthest are not drawn until the player comes nearer, the first "
         "being chunk " +
         std::to_string(first->x) + " " + std::to_string(first->y) + " " +
         std::to_string(first->z));
  }
}

void App::hide_mesh(orrvik_core::ChunkPos pos) {
  mesh_budget.forget(pos);
  if (renderer) renderer->remove_chunk(display_position(pos));
}

void App::revisit_left_out(orrvik_core::ChunkPos centre) {
  if (centre == left_out_centre) return;
  left_out_centre = centre;
  for (const orrvik_core::ChunkPos& pos : mesh_budget.take_left_out()) {
    if (chunks.chunk(pos) != nullptr) {
      chunks.mark_dirty(pos);
    } else if (chunks.summary(pos) != nullptr) {
      chunks.mark_stale(pos);
    }
  }
}

std::size_t App::remesh() {
  using namespace remesh_driver;
  const ChunkPos centre = store_position(camera.chunk);
  revisit_left_out(centre);
  world::DirtyTake take = chunks.take_dirty(centre, kOrdinaryPerFrame);
  const Clock::time_point t0 = now_();
  std::size_t count = 0;
  Clock::duration meshing{};

  const auto hand_over = [&](Meshed&& done) {
    done.mesh.open_sky = chunks.open_sky(done.pos);
    show_mesh(done.pos, done.mesh);
    ++count;
  };
  const auto record = [&] {
    const float wall = milliseconds(time_between(t0, now_()));
    Second& second = second_stats.current;
    if (wall > second.worst_remesh) {
      second.worst_remesh = wall;
      second.worst_remesh_meshing = milliseconds(meshing);
      second.worst_remesh_chunks = count;
    }
  };

  // The job in flight goes first, in every frame. One whose chunk changed again is meshed
  // afresh below; one whose chunk has left the store is dropped, so that no mesh comes
  // back for a chunk the renderer has already let go.
  if (std::optional<InFlight> job = std::exchange(mesh_job, std::nullopt)) {
    const bool again = std::ranges::find(take.positions, job->pos) != take.positions.end();
    if (!again && chunks.chunk(job->pos) != nullptr) {
      const Clock::time_point started = now_();
      const world::ChunkLight light(chunks, job->pos);
      auto driven = drive(std::move(*job), light, t0);
      meshing += time_between(started, now_());
      if (auto* parked = std::get_if<InFlight>(&driven)) {
        mesh_job = std::move(*parked);
        put_back(chunks, take.positions, 0);
        record();
        return 0;
      }
      hand_over(std::get<Meshed>(std::move(driven)));
    } else {
      spare_scratch = std::move(job->scratch);  // any scratch serves the next job
    }
  }

  const std::vector<ChunkPos>& positions = take.positions;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const ChunkPos p = positions[i];
    const orrvik_core::Chunk* chunk = chunks.chunk(p);
    // A mesh past the budget's reach would be made only to be dropped.
    if (chunk == nullptr) continue;
    if (mesh_budget.full_short_of(p, centre)) {
      tell_meshes_left_out();
      continue;
    }
    const world::Neighbours around = chunks.neighbours(p);
    const Clock::time_point started = now_();
    const world::ChunkFluid fluid(chunks, p);
    std::variant<Meshed, InFlight> driven;
    if (all_air(*chunk) && !fluid.any()) {
      driven = Meshed{.pos = p, .mesh = {}};
    } else {
      mesher::SubNodeGrid grid =
          mesher::SubNodeGrid::from_chunk_with_fluid(*chunk, around, fluid, sight);
      mesher::Scratch scratch = mesher::Scratch::new_(grid, std::move(spare_scratch));
      const world::ChunkLight light(chunks, p);
      const bool urgent = i < take.urgent;
      driven = drive(InFlight{.grid = std::move(grid), .scratch = std::move(scratch), .pos = p},
                     light, urgent ? std::nullopt : std::optional(t0));
    }
    meshing += time_between(started, now_());
    if (auto* parked = std::get_if<InFlight>(&driven)) {
      mesh_job = std::move(*parked);
      put_back(chunks, positions, i + 1);
      break;
    }
    hand_over(std::get<Meshed>(std::move(driven)));
    if (i + 1 >= take.urgent && i + 1 < positions.size() && time_between(t0, now_()) >= kBudget) {
      put_back(chunks, positions, i + 1);
      break;
    }
  }
  record();
  return count;
}

}  // namespace client::app
