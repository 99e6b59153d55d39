// A renderer for tests: it draws nothing and records every operation the session calls,
// by name and in order, with the arguments that tests look at.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/place_fog.h"
#include "client/render/renderer.h"
#include "client/render/tints.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"

namespace client::test {

// Implements the renderer interface without a graphics device, so that a test can run code that
// draws and then read what was asked of it. Arguments are kept in public containers, and several
// answers come from public fields that the test fills in beforehand, such as `reported_vram` and
// `joints`. The particle, lightning, cloud and star interfaces are served by one nested object
// that refers back to the recorder, so their operations can reach the same records as the
// renderer's own.
class RecordingRenderer final : public render::Renderer {
 public:
  std::vector<std::string> calls;  // operation names in call order
  bool post = true;                // the post-processing chain is held
  render::Vram reported_vram;      // what `vram` answers
  std::vector<std::array<std::uint8_t, 3>> chunk_tints;
  std::vector<orrvik_core::ChunkPos> tinted;  // the positions `set_chunk_tint` was given
  bool log_tints = true;                      // false: a flood of tints is held, not logged
  render::ColumnTints column_tints;           // held as the renderer holds them
  std::vector<orrvik_core::ChunkPos> removed;
  std::vector<std::array<std::int32_t, 3>> rebases;
  std::vector<render::Vec3> selection;
  std::vector<std::string> models;  // ids added
  // Images are held by value although `set_model_texture` is given a shared pointer, so an entry
  // does not depend on the caller's image living on.
  std::vector<std::pair<std::string, texture::Image>> model_textures;
  std::vector<std::pair<std::uint16_t, float>> fluid_opacities;
  std::size_t tinted_materials = 0;
  // Empty means that no atlas is held, which differs from an atlas built of no slots: that one
  // still has an image of one clear cell.
  std::optional<texture::Atlas> last_atlas;  // a copy of the atlas last set
  std::vector<render::particle::Sprite> sprites;
  std::vector<std::pair<render::Hash, texture::Image>> particle_pictures;
  std::vector<render::lightning::Stroke> strokes;
  std::vector<std::uint64_t> catalogs;  // seeds
  // Shared ownership: a map listed here stays alive as long as its entry does, even after the
  // caller lets go of it.
  std::vector<std::shared_ptr<const orrvik_core::atmosphere::CloudMap>> cloud_maps;
  // A list and not a map by position, so a chunk meshed twice can show up as two entries.
  std::vector<std::pair<orrvik_core::ChunkPos, mesher::Mesh>> meshes;  // each handed over
  render::Stats reported_stats;
  std::vector<render::BlobTile> blobs;
  std::vector<render::PropBox> props;
  std::vector<render::viewmodel::Piece> viewmodel;
  /// The humanoid's joints that `attachment` answers for, with their matrices.
  std::map<std::string, render::Mat4, std::less<>> joints;

  bool has_post() const override { return post; }
  void drop_post() override;
  render::Stats stats() const override { return reported_stats; }
  std::array<std::string, 2> descriptions() const override { return {"recording", "test"}; }
  /// Records the view and size of each frame drawn.
  void render(render::Target& target, const render::View& view, std::uint32_t width,
              std::uint32_t height) override;
  // Null while no atlas is held. The pointer goes into `last_atlas` itself, so resetting that
  // field leaves it dangling.
  const texture::Image* atlas_view() const override {
    return last_atlas ? &last_atlas->image : nullptr;
  }
  std::vector<std::pair<render::View, std::array<std::uint32_t, 2>>> frames;
  render::Vram vram() const override { return reported_vram; }
  render::Gpu gpu() const override { return {}; }

  void set_atlas(const texture::Atlas& atlas) override;
  void set_tints(std::span<const orrvik_core::proto::MaterialDef> materials) override;
  void set_fluid_opacity(std::span<const std::pair<std::uint16_t, float>> opacities) override;
  void set_chunk_tint(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> tint) override;
  void set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) override;
  void remove_chunk(orrvik_core::ChunkPos pos) override;
  void clear() override;
  void clear_models() override;
  void rebase(std::array<std::int32_t, 3> shift) override;
  void set_selection(std::span<const render::Vec3> corners) override;
  void add_model(std::string id, std::shared_ptr<const orrvik_core::model::Model> model,
                 float scale) override;
  void set_model_texture(const std::string& id,
                         std::shared_ptr<const texture::Image> image) override;
  void drop_model(const std::string& id) override;
  void set_blobs(std::span<const render::BlobTile> blobs) override;
  void set_props(std::span<const render::PropBox> props) override;
  void set_viewmodel(std::span<const render::viewmodel::Piece> pieces) override;
  // A const member cannot append to `calls`, which is not mutable, so queries such as this one and
  // `attachment` leave no name there.
  bool has_model(const std::string& id) const override;
  std::optional<render::Mat4> attachment(const render::skinned::Figure& figure,
                                         std::string_view joint) const override;

  // This accessor and the next three return the same object, each as a different base.
  render::particle::Pass& particles() override { return passes_; }
  render::lightning::Pass& lightning() override { return passes_; }
  render::clouds::Pass& clouds() override { return passes_; }
  render::clouds::Starfield& stars() override { return passes_; }
  render::place_fog::PlaceFog& place_fog() override { return place_fog_; }

  /// How many times operation `name` was called.
  std::size_t count(const std::string& name) const;

 private:
  struct Passes final : render::particle::Pass,
                        render::lightning::Pass,
                        render::clouds::Pass,
                        render::clouds::Starfield {
    explicit Passes(RecordingRenderer& owner) : owner(owner) {}
    // The two `set` overloads differ only in the span's element type; each overrides the one of
    // its own base, so a call through that base reaches the right one.
    void set(std::span<const render::particle::Sprite> sprites) override;
    void set_picture(const render::Gpu& gpu, const render::Hash& hash,
                     const texture::Image& image) override;
    void drop_picture(const render::Hash& hash) override;
    void set(std::span<const render::lightning::Stroke> strokes) override;
    void set_catalog(const render::Gpu& gpu, std::uint64_t seed) override;
    void set_map(const render::Gpu& gpu,
                 std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map) override;
    void rebuild() override;
    RecordingRenderer& owner;
  };

  // Bound to this recorder for good: a copy of the object would still refer to the first owner,
  // not to the copy's.
  Passes passes_{*this};
  // A PlaceFog of its own type, built on an empty Gpu and given no reference to the recorder, so
  // what is done to it does not show in `calls`.
  render::place_fog::PlaceFog place_fog_{render::Gpu{}};
};

}  // namespace client::test
