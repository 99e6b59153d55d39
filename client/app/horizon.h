// The horizon: the distant summaries the server sends, turned into coarse block meshes drawn
// in place of the chunks. A summary is not drawn when it is empty, buried among full ones,
// or wholly past the fog.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/world/chunk_store.h"
#include "core/rules/lod.h"
#include "core/world/coords.h"

namespace client::app {

/// The light every corner of a horizon face gets: sun 15 on top, 5 below, 10 at the sides.
inline constexpr std::uint16_t kHorizonTopLight = 0xF000;
inline constexpr std::uint16_t kHorizonBottomLight = 0x5000;
inline constexpr std::uint16_t kHorizonSideLight = 0xA000;

/// True when the summary at `pos` and those of its six face neighbours are all held and
/// none has an empty sample (fluid counts as filled).
bool horizon_is_buried(const world::ChunkStore& store, orrvik_core::ChunkPos pos);

/// Merges the non-zero samples of one n × n plane (index row·n + column) into rectangles of
/// equal value, rows in order and columns left to right, each widened first and then grown
/// down; appends one quad each to `quads` and clears the plane as it goes. The plane lies at
/// layer `layer` along `axis`, each sample `cell` cells wide.
void summary_plane_quads(std::span<std::uint16_t> plane, std::uint32_t n, std::uint32_t cell,
                         int axis, bool positive, std::uint32_t layer,
                         std::vector<mesher::Quad>& quads);

/// The horizon mesh of `summary`, held at `pos` in `store`: its solid faces as opaque quads,
/// its fluid faces as fluid vertices, every vertex fogged as under the open sky.
mesher::Mesh summary_mesh(const world::ChunkStore& store, orrvik_core::ChunkPos pos,
                          const orrvik_core::lod::Summary& summary);

}  // namespace client::app
