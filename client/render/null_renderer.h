// A renderer that draws nothing: the world view until the GPU renderer is built in. It
// keeps the session's settings and the last atlas, counts nothing, and clears each frame
// to the fog colour.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "client/render/place_fog.h"
#include "client/render/renderer.h"
#include "client/texture/image.h"

namespace client::render {

/// The passes not drawn yet: they take what the session hands them and draw nothing.
struct IdlePasses final : particle::Pass, lightning::Pass, clouds::Pass, clouds::Starfield {
  void set(std::span<const particle::Sprite> /*sprites*/) override {}
  void set_picture(const Gpu& /*gpu*/, const Hash& /*hash*/,
                   const texture::Image& /*image*/) override {}
  void drop_picture(const Hash& /*hash*/) override {}
  void set(std::span<const lightning::Stroke> /*strokes*/) override {}
  void set_catalog(const Gpu& /*gpu*/, std::uint64_t /*seed*/) override {}
  void set_map(const Gpu& /*gpu*/,
               std::shared_ptr<const orrvik_core::atmosphere::CloudMap> /*map*/) override {}
  void rebuild() override {}
};

class NullRenderer final : public Renderer {
 public:
  void render(Target& target, const View& view, std::uint32_t width, std::uint32_t height) override;
  const texture::Image* atlas_view() const override { return atlas_ ? &*atlas_ : nullptr; }
  bool has_post() const override { return has_post_; }
  void drop_post() override { has_post_ = false; }
  Stats stats() const override { return {}; }
  std::array<std::string, 2> descriptions() const override;
  Vram vram() const override { return {}; }
  Gpu gpu() const override { return {}; }

  void set_atlas(const texture::Atlas& atlas) override;
  void set_tints(std::span<const orrvik_core::proto::MaterialDef> /*materials*/) override {}
  void set_fluid_opacity(std::span<const std::pair<std::uint16_t, float>> /*opacities*/) override {}
  void set_chunk_tint(orrvik_core::ChunkPos /*pos*/,
                      std::array<std::uint8_t, 3> /*tint*/) override {}
  void set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) override;
  void remove_chunk(orrvik_core::ChunkPos pos) override;
  void clear() override;
  void clear_models() override {
    models_.clear();
    figures.by_model.clear();
  }
  void rebase(std::array<std::int32_t, 3> shift) override;
  void set_selection(std::span<const Vec3> /*corners*/) override {}
  void add_model(std::string id, std::shared_ptr<const orrvik_core::model::Model> model,
                 float scale) override;
  void set_model_texture(const std::string& /*id*/,
                         std::shared_ptr<const texture::Image> /*image*/) override {}
  void drop_model(const std::string& id) override {
    models_.erase(id);
    figures.by_model.erase(id);
  }
  void set_blobs(std::span<const BlobTile> /*blobs*/) override {}
  void set_props(std::span<const PropBox> /*props*/) override {}
  void set_viewmodel(std::span<const viewmodel::Piece> /*pieces*/) override {}
  // Models are only named: the session places what a figure holds as a GPU renderer would.
  bool has_model(const std::string& id) const override { return models_.contains(id); }
  std::optional<Mat4> attachment(const skinned::Figure& figure,
                                 std::string_view joint) const override;

  particle::Pass& particles() override { return passes_; }
  lightning::Pass& lightning() override { return passes_; }
  clouds::Pass& clouds() override { return passes_; }
  clouds::Starfield& stars() override { return passes_; }
  place_fog::PlaceFog& place_fog() override { return place_fog_; }

 private:
  bool has_post_ = true;  // as a GPU renderer starts: with its chain
  std::optional<texture::Image> atlas_;
  std::set<std::string> models_;
  IdlePasses passes_;
  place_fog::PlaceFog place_fog_{Gpu{}};  // no device: kept, never uploaded
};

}  // namespace client::render
