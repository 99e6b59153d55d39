/*
 * Stands in for a GPU renderer: a frame is only cleared to the fog colour, while the state that
 * callers read back is still kept. Chunk cells, place fog, the atlas image and the model ids
 * follow the calls that set and remove them, so a session can query them as usual.
 */
#include "client/render/null_renderer.h"

#include "client/mesher/mesh.h"
#include "client/render/chunk_meshes.h"
#include "client/render/skinned.h"
#include "client/texture/atlas.h"
#include "core/model/humanoid.h"
#include "core/model/model.h"

namespace client::render {

std::array<std::string, 2> NullRenderer::descriptions() const {
  return {"no GPU", "nothing is drawn"};
}

void NullRenderer::render(Target& target, const View& /*view*/, std::uint32_t /*width*/,
                          std::uint32_t /*height*/) {
  target.clear("world", {look.fog_colour[0], look.fog_colour[1], look.fog_colour[2], 1.0f});
}

void NullRenderer::set_atlas(const texture::Atlas& atlas) {
  atlas_ = atlas.image;
}

void NullRenderer::set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  record_cells(*this, pos, mesh);
}

void NullRenderer::remove_chunk(orrvik_core::ChunkPos pos) {
  flickering_cells.erase(pos);
  modelled_cells.erase(pos);
}

// Fog and both cell maps move together; a map left behind would miss later removals, which come
// with shifted positions.
void NullRenderer::rebase(std::array<std::int32_t, 3> shift) {
  place_fog_.rebase(shift);
  shift_keys(flickering_cells, shift);
  shift_keys(modelled_cells, shift);
}

void NullRenderer::clear() {
  place_fog_.clear();
  flickering_cells.clear();
  modelled_cells.clear();
}

void NullRenderer::add_model(std::string id,
                             std::shared_ptr<const orrvik_core::model::Model> /*model*/,
                             float /*scale*/) {
  models_.insert(std::move(id));
}

// Models are kept by id alone, so the joint is looked up on the humanoid, built on the first call
// and then reused.
std::optional<Mat4> NullRenderer::attachment(const skinned::Figure& figure,
                                             std::string_view joint) const {
  static const orrvik_core::model::Model kHumanoid = orrvik_core::model::humanoid::humanoid();
  return skinned::attachment(kHumanoid, figure, joint);
}

}  // namespace client::render
