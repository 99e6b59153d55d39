/*
 * Keeps per-chunk lists of special blocks in step with the meshes, and empties a renderer between
 * worlds. Both jobs go through the renderer's public fields and its virtual setters, so they work
 * for any implementation.
 */
#include "client/render/renderer.h"

#include "client/mesher/mesh.h"

namespace client::render {

namespace {

void keep_cells(std::map<orrvik_core::ChunkPos, std::vector<CellEntry>>& map,
                orrvik_core::ChunkPos pos, const std::vector<mesher::ModelInstance>& blocks) {
  // Erasing matters when a chunk is meshed again without such blocks: its old cells would
  // otherwise stay listed. The maps never gain an empty list here.
  if (blocks.empty()) {
    map.erase(pos);
    return;
  }
  std::vector<CellEntry> cells;
  cells.reserve(blocks.size());
  for (const auto& b : blocks) cells.push_back({b.material, b.x, b.y, b.z});
  map.insert_or_assign(pos, std::move(cells));
}

}  // namespace

void clear_scene(Renderer& renderer) {
  renderer.clear();
  renderer.clear_models();
  renderer.figures = {};
  renderer.flickering = {};
  renderer.set_blobs({});
  renderer.set_props({});
  renderer.set_viewmodel({});
  renderer.set_selection({});
  renderer.particles().set(std::span<const particle::Sprite>{});
  renderer.lightning().set(std::span<const lightning::Stroke>{});
  renderer.clouds().set_map(renderer.gpu(), nullptr);
  renderer.look.clouds = {};
  // Only these two fields of `look` belong to the world left; the others keep their values.
  renderer.look.viewer.reset();
}

void record_cells(Renderer& renderer, orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  keep_cells(renderer.flickering_cells, pos, mesh.listed_blocks);
  keep_cells(renderer.modelled_cells, pos, mesh.models);
}

}  // namespace client::render
