/*
 * Draws nothing: it logs calls by name and keeps what they were given, so that a test can check
 * both what was asked for and in which order. Methods that set a whole list replace the previous
 * one, while those about a single chunk, model or picture add to a list. The nested passes write
 * through their owner into the same log under prefixed names, which keeps their order relative to
 * the renderer's own calls. The queries read these records and log nothing.
 */
#include "tests/client/support/recording_renderer.h"

#include <algorithm>

#include "client/texture/atlas.h"
#include "core/model/model.h"
#include "core/proto/records.h"

namespace client::test {

void RecordingRenderer::render(render::Target& /*target*/, const render::View& view,
                               std::uint32_t width, std::uint32_t height) {
  calls.emplace_back("render");
  frames.push_back({view, {width, height}});
}

void RecordingRenderer::drop_post() {
  calls.emplace_back("drop_post");
  post = false;
}

void RecordingRenderer::set_atlas(const texture::Atlas& atlas) {
  calls.emplace_back("set_atlas");
  last_atlas = atlas;
}

void RecordingRenderer::set_tints(std::span<const orrvik_core::proto::MaterialDef> materials) {
  calls.emplace_back("set_tints");
  // Only the number of materials is kept, not their definitions.
  tinted_materials = materials.size();
}

void RecordingRenderer::set_fluid_opacity(
    std::span<const std::pair<std::uint16_t, float>> opacities) {
  calls.emplace_back("set_fluid_opacity");
  // A span does not own its elements, so they are copied here; the caller's storage may be gone
  // when the test looks.
  fluid_opacities.assign(opacities.begin(), opacities.end());
}

void RecordingRenderer::set_chunk_tint(orrvik_core::ChunkPos pos,
                                       std::array<std::uint8_t, 3> tint) {
  // The tint is stored before the early return, so `column_tints` stays current even when logging
  // is off. With logging on, `tinted` and `chunk_tints` grow together, and equal indices belong to
  // the same call.
  column_tints.set(pos, tint);
  if (!log_tints) return;
  calls.emplace_back("set_chunk_tint");
  tinted.push_back(pos);
  chunk_tints.push_back(tint);
}

void RecordingRenderer::set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  calls.emplace_back("set_chunk");
  // Nothing is replaced: a chunk meshed twice has two entries, the later one last.
  meshes.emplace_back(pos, mesh);
}

void RecordingRenderer::remove_chunk(orrvik_core::ChunkPos pos) {
  calls.emplace_back("remove_chunk");
  // The chunk's entries in `meshes` stay, so a test still sees what was uploaded before the
  // removal.
  removed.push_back(pos);
}

void RecordingRenderer::clear() {
  calls.emplace_back("clear");
  // Fog and column tints are live state and are reset; the call log and the lists of meshes and
  // removals survive.
  place_fog_.clear();
  column_tints.clear();
}

void RecordingRenderer::clear_models() {
  calls.emplace_back("clear_models");
  models.clear();
  model_textures.clear();
}

void RecordingRenderer::rebase(std::array<std::int32_t, 3> shift) {
  calls.emplace_back("rebase");
  rebases.push_back(shift);
  place_fog_.rebase(shift);
  // Columns have no height, so only the first and third components apply: a shift of {4, 1, -2}
  // passes on 4 and -2, while the fog takes all three.
  column_tints.shift(shift[0], shift[2]);
}

void RecordingRenderer::set_selection(std::span<const render::Vec3> corners) {
  calls.emplace_back("set_selection");
  selection.assign(corners.begin(), corners.end());
}

void RecordingRenderer::add_model(std::string id,
                                  std::shared_ptr<const orrvik_core::model::Model> /*model*/,
                                  float /*scale*/) {
  calls.emplace_back("add_model");
  // An id added twice is listed twice.
  models.push_back(std::move(id));
}

void RecordingRenderer::set_model_texture(const std::string& id,
                                          std::shared_ptr<const texture::Image> image) {
  calls.emplace_back("set_model_texture");
  // The image is read through the pointer, so it must not be null.
  model_textures.emplace_back(id, *image);
}

void RecordingRenderer::drop_model(const std::string& id) {
  calls.emplace_back("drop_model");
  // Erases every entry equal to `id`, duplicates included, and does nothing for an unknown one.
  // Its entries in `model_textures` stay.
  std::erase(models, id);
}

void RecordingRenderer::set_blobs(std::span<const render::BlobTile> tiles) {
  calls.emplace_back("set_blobs");
  blobs.assign(tiles.begin(), tiles.end());
}

void RecordingRenderer::set_props(std::span<const render::PropBox> boxes) {
  calls.emplace_back("set_props");
  props.assign(boxes.begin(), boxes.end());
}

void RecordingRenderer::set_viewmodel(std::span<const render::viewmodel::Piece> pieces) {
  calls.emplace_back("set_viewmodel");
  viewmodel.assign(pieces.begin(), pieces.end());
}

bool RecordingRenderer::has_model(const std::string& id) const {
  return std::find(models.begin(), models.end(), id) != models.end();
}

std::optional<render::Mat4> RecordingRenderer::attachment(const render::skinned::Figure& /*figure*/,
                                                          std::string_view joint) const {
  // The figure is ignored, so a joint name gives the same matrix for every figure, and a name
  // absent from `joints` gives none.
  const auto found = joints.find(joint);
  if (found == joints.end()) return std::nullopt;
  return found->second;
}

std::size_t RecordingRenderer::count(const std::string& name) const {
  // Names must match in full: counting "clear" leaves out "clear_models", and a pass's call needs
  // its prefix.
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

// Two overloads share this name; the span's element type picks sprites or strokes, and the logged
// prefix tells them apart.
void RecordingRenderer::Passes::set(std::span<const render::particle::Sprite> sprites) {
  owner.calls.emplace_back("particle::set");
  owner.sprites.assign(sprites.begin(), sprites.end());
}

void RecordingRenderer::Passes::set_picture(const render::Gpu& /*gpu*/, const render::Hash& hash,
                                            const texture::Image& image) {
  owner.calls.emplace_back("particle::set_picture");
  owner.particle_pictures.emplace_back(hash, image);
}

// Only the call is logged: the hash is not kept, and the picture stays in `particle_pictures`.
void RecordingRenderer::Passes::drop_picture(const render::Hash& /*hash*/) {
  owner.calls.emplace_back("particle::drop_picture");
}

void RecordingRenderer::Passes::set(std::span<const render::lightning::Stroke> strokes) {
  owner.calls.emplace_back("lightning::set");
  owner.strokes.assign(strokes.begin(), strokes.end());
}

void RecordingRenderer::Passes::set_catalog(const render::Gpu& /*gpu*/, std::uint64_t seed) {
  owner.calls.emplace_back("clouds::set_catalog");
  owner.catalogs.push_back(seed);
}

void RecordingRenderer::Passes::set_map(
    const render::Gpu& /*gpu*/, std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map) {
  owner.calls.emplace_back("clouds::set_map");
  // Moves the shared pointer, so the map itself is shared with the caller and not copied.
  owner.cloud_maps.push_back(std::move(map));
}

void RecordingRenderer::Passes::rebuild() {
  owner.calls.emplace_back("stars::rebuild");
}

}  // namespace client::test
