#include "client/app/horizon.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/render/renderer.h"
#include "core/fluid/fluid.h"

namespace client::app {

// Named inside the file's own namespace: the library is compiled in unity batches.
namespace horizon_build {
namespace {

using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using Clock = Seams::Clock;

/// Summaries rebuilt a frame at most.
constexpr std::size_t kPerFrame = 16;
/// The horizon's own time a frame, apart from the meshing budget.
constexpr Clock::duration kBudget = std::chrono::nanoseconds(500'000);
/// A fog growing by this share or less leaves the summaries parked past it alone.
constexpr float kFogGrowth = 1.02f;
/// A chunk's bounding sphere radius in blocks (8√3).
constexpr float kChunkRadius = 13.86f;
/// Cells on a chunk side.
constexpr std::uint32_t kChunkCells = 48;

/// `v` below 0 raised to 0, NaN kept (so that a comparison with it fails).
float at_least_zero(float v) {
  return std::isnan(v) ? v : std::max(0.0f, v);
}

/// A quad field of eight bits: values of 256 or more become `overflow`.
std::uint8_t narrow(std::uint32_t v, std::uint8_t overflow) {
  return v >= 256 ? overflow : static_cast<std::uint8_t>(v);
}

}  // namespace
}  // namespace horizon_build

bool horizon_is_buried(const world::ChunkStore& store, orrvik_core::ChunkPos pos) {
  const auto full = [&](orrvik_core::ChunkPos at) {
    const orrvik_core::lod::Summary* s = store.summary(at);
    return s != nullptr &&
           std::ranges::find(s->samples(), orrvik_core::MaterialId{0}) == s->samples().end();
  };
  if (!full(pos)) return false;
  return std::ranges::all_of(world::kFaceOffsets, [&](const orrvik_core::ChunkPos& offset) {
    return full(world::offset_by(pos, offset));
  });
}

void summary_plane_quads(std::span<std::uint16_t> plane, std::uint32_t n, std::uint32_t cell,
                         int axis, bool positive, std::uint32_t layer,
                         std::vector<mesher::Quad>& quads) {
  using horizon_build::narrow;
  const std::uint16_t light = axis != 1  ? kHorizonSideLight
                              : positive ? kHorizonTopLight
                                         : kHorizonBottomLight;
  const auto at = [&](std::uint32_t column, std::uint32_t row) -> std::uint16_t& {
    return plane[static_cast<std::size_t>(row) * n + column];
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t r = 0; r < n;) {
      const std::uint16_t m = at(r, i);
      if (m == 0) {
        ++r;
        continue;
      }
      std::uint32_t w = 1;
      while (r + w < n && at(r + w, i) == m) ++w;
      std::uint32_t h = 1;
      const auto row_matches = [&](std::uint32_t row) {
        for (std::uint32_t c = r; c < r + w; ++c) {
          if (at(c, row) != m) return false;
        }
        return true;
      };
      while (i + h < n && row_matches(i + h)) ++h;
      for (std::uint32_t row = i; row < i + h; ++row) {
        for (std::uint32_t c = r; c < r + w; ++c) at(c, row) = 0;
      }
      mesher::Quad q;
      q.light = {light, light, light, light};
      q.occlusion = {3, 3, 3, 3};
      q.material = m;
      q.axis = static_cast<std::uint8_t>(axis);
      q.slice = narrow(layer * cell + (positive ? cell - 1 : 0), 0);
      q.u_start = narrow(r * cell, 0);
      q.v_start = narrow(i * cell, 0);
      q.u_size = narrow(w * cell, 1);
      q.v_size = narrow(h * cell, 1);
      q.positive = positive ? 1 : 0;
      quads.push_back(q);
      r += w;
    }
  }
}

mesher::Mesh summary_mesh(const world::ChunkStore& store, orrvik_core::ChunkPos pos,
                          const orrvik_core::lod::Summary& summary) {
  using horizon_build::kChunkCells;
  const std::uint32_t n = 16u >> (summary.level() - 1);
  const std::uint32_t cell = kChunkCells / n;
  const std::span<const orrvik_core::MaterialId> samples = summary.samples();
  const std::vector<orrvik_core::MaterialId> fluids = store.fluid_material_ids();
  const auto is_fluid = [&](orrvik_core::MaterialId m) {
    return m != 0 && std::ranges::find(fluids, m) != fluids.end();
  };
  // Each sample's kind, once: 0 empty, 1 solid, 2 fluid.
  constexpr std::uint8_t kEmpty = 0, kSolid = 1, kFluid = 2;
  std::vector<std::uint8_t> kinds(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    kinds[i] = samples[i] == 0 ? kEmpty : is_fluid(samples[i]) ? kFluid : kSolid;
  }
  const orrvik_core::ChunkPos up = world::offset_by(pos, {0, 1, 0});
  const orrvik_core::lod::Summary* above = store.summary(up);
  const orrvik_core::fluid::layer::FluidLayer* fluid_above = store.fluid_layer(up);

  // Fluid at the top border shows unless fluid lies right above the column: in the summary
  // above, or lacking one, in the whole chunk above.
  const auto covered_from_above = [&](std::uint32_t column, std::uint32_t row) {
    if (above != nullptr) {
      const std::uint32_t m = 16u >> (above->level() - 1);
      const std::uint32_t at = column * m / n + m * m * (row * m / n);
      return is_fluid(above->samples()[at]);
    }
    if (fluid_above == nullptr || fluid_above->wet() == nullptr) return false;
    const std::uint32_t bx = (column * cell + cell / 2) / 3;
    const std::uint32_t bz = (row * cell + cell / 2) / 3;
    return orrvik_core::fluid::id_bits(fluid_above->get(bx, 0, bz)) != 0;
  };

  // Sample (x, y, z) lies at x + n·y + n²·z. A face plane's columns run along y on x faces
  // and along x otherwise; its rows along y on z faces and along z otherwise.
  const std::array<std::uint32_t, 3> stride{1, n, n * n};
  mesher::Mesh mesh;
  std::vector<mesher::Quad> fluid_quads;
  std::vector<std::uint16_t> solid_plane(static_cast<std::size_t>(n) * n);
  std::vector<std::uint16_t> fluid_plane(static_cast<std::size_t>(n) * n);
  for (int face = 0; face < 6; ++face) {
    const int axis = face / 2;
    const bool positive = (face & 1) != 0;
    const std::uint32_t along = stride[static_cast<std::size_t>(axis)];
    const std::uint32_t across = axis == 0 ? stride[1] : stride[0];
    const std::uint32_t down = axis == 2 ? stride[1] : stride[2];
    const bool top = axis == 1 && positive;
    for (std::uint32_t k = 0; k < n; ++k) {
      const bool outside = positive ? k + 1 >= n : k == 0;
      bool any_solid = false, any_fluid = false;  // most layers show no face at all
      for (std::uint32_t row = 0; row < n; ++row) {
        for (std::uint32_t column = 0; column < n; ++column) {
          const std::uint32_t at = k * along + column * across + row * down;
          const std::uint8_t kind = kinds[at];
          if (kind == kEmpty) continue;
          const std::uint8_t beyond = outside ? kEmpty : kinds[positive ? at + along : at - along];
          const std::size_t in_plane = static_cast<std::size_t>(row) * n + column;
          if (kind == kSolid) {
            // Solid faces at the border always show.
            if (beyond != kSolid) {
              solid_plane[in_plane] = samples[at];
              any_solid = true;
            }
          } else if (outside ? top && !covered_from_above(column, row) : beyond == kEmpty) {
            fluid_plane[in_plane] = samples[at];
            any_fluid = true;
          }
        }
      }
      if (any_solid) summary_plane_quads(solid_plane, n, cell, axis, positive, k, mesh.opaque);
      if (any_fluid) summary_plane_quads(fluid_plane, n, cell, axis, positive, k, fluid_quads);
    }
  }
  // Fluid vertices carry the quad's corner words with neither drop nor flow.
  mesh.fluid.reserve(fluid_quads.size() * 4);
  for (const mesher::ChunkVertex& v : mesher::Mesh::buffers_of(fluid_quads)) {
    mesh.fluid.push_back({v.packed & 0x7FFF'FFFFu, v.material, 0});
  }
  mesh.open_sky = mesher::OpenSky{mesher::OpenSky::ALL};
  return mesh;
}

bool App::past_the_fog(orrvik_core::ChunkPos pos) const {
  using horizon_build::at_least_zero;
  using horizon_build::kChunkRadius;
  if (!fog_radii) return false;
  const auto [fh, fv] = *fog_radii;
  if (!(fh > 0.0f) || !(fv > 0.0f)) return false;
  const std::array<std::int32_t, 3> chunk{pos.x, pos.y, pos.z};
  const std::array<std::int32_t, 3> eye{camera.chunk.x, camera.chunk.y, camera.chunk.z};
  std::array<float, 3> d{};
  for (std::size_t a = 0; a < 3; ++a) {
    // In double precision, so that a chunk far from the origin keeps its place.
    const double apart = static_cast<double>(chunk[a]) + static_cast<double>(rebase_offset[a]) -
                         static_cast<double>(eye[a]);
    d[a] = static_cast<float>(apart * 16.0 - static_cast<double>(camera.offset[a])) + 8.0f;
  }
  const float a = at_least_zero(std::sqrt(d[0] * d[0] + d[2] * d[2]) - kChunkRadius);
  const float b = at_least_zero(std::fabs(d[1]) - kChunkRadius);
  return (a / fh) * (a / fh) + (b / fv) * (b / fv) > 1.0f;
}

void App::build_horizon() {
  using namespace horizon_build;
  const ChunkPos cam = store_position(camera.chunk);
  if (fog_radii) {
    const auto [fh, fv] = *fog_radii;
    // A shrinking fog leaves the parked summaries alone: they stay past it.
    if (fh > kFogGrowth * horizon.parked_fog[0] || fv > kFogGrowth * horizon.parked_fog[1] ||
        cam != horizon.parked_camera) {
      horizon.parked_fog = {fh, fv};
      horizon.parked_camera = cam;
      for (const ChunkPos& p : std::exchange(horizon.beyond_fog, {})) {
        if (chunks.summary(p) == nullptr) continue;
        if (past_the_fog(p)) {
          horizon.beyond_fog.insert(p);
        } else {
          chunks.mark_stale(p);
        }
      }
    }
  }

  const std::vector<ChunkPos> taken = chunks.take_stale(kPerFrame);
  const Clock::time_point start = now_();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const ChunkPos p = taken[i];
    if (const orrvik_core::lod::Summary* summary = chunks.summary(p)) {
      const bool empty =
          std::ranges::all_of(summary->samples(), [](orrvik_core::MaterialId m) { return m == 0; });
      if (empty || horizon_is_buried(chunks, p)) {
        hide_mesh(p);
      } else if (past_the_fog(p)) {
        hide_mesh(p);
        horizon.beyond_fog.insert(p);
      } else if (renderer) {
        show_mesh(p, summary_mesh(chunks, p, *summary));
      }
    }
    if (i + 1 < taken.size() && time_between(start, now_()) >= kBudget) {
      for (std::size_t j = i + 1; j < taken.size(); ++j) chunks.mark_stale(taken[j]);
      break;
    }
  }
}

}  // namespace client::app
