// The renderer on the GPU: every pipeline, buffer and target of the world view, built once
// for the window and drawn into the surface's frame each frame as one command buffer
// "frame".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/render/atlas_upload.h"
#include "client/render/blob.h"
#include "client/render/chunk_meshes.h"
#include "client/render/cloud_deck.h"
#include "client/render/depth.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/lightning.h"
#include "client/render/null_renderer.h"
#include "client/render/particle.h"
#include "client/render/place_fog.h"
#include "client/render/post.h"
#include "client/render/props.h"
#include "client/render/renderer.h"
#include "client/render/selection.h"
#include "client/render/shadows.h"
#include "client/render/skinned.h"
#include "client/render/tint_table.h"
#include "client/render/uniforms.h"
#include "client/render/viewmodel.h"
#include "client/render/visibility.h"
#include "client/texture/image.h"

namespace client::render {

/// The world pass's clear colour before place fog tints it.
inline constexpr std::array<float, 3> kClearColour{0.42f, 0.6f, 0.83f};
/// How far the clear colour looks into the camera's fog, blocks.
inline constexpr float kSkyReach = 512.0f;

/// The clear colour of the world pass in simple and classic: `kClearColour`, moved towards
/// the camera's place fog when some place is fogged.
std::array<float, 3> clear_colour(const place_fog::Record& record);

/// The frame scene values of the session's look and flickering lights.
FrameScene scene_of(const Look& look, const Flickering& flickering, std::uint8_t render_mode);

class GpuRenderer final : public Renderer {
 public:
  /// Builds every resource for a window of `width` × `height` (either may be 0). Creation
  /// failures go to the device's error handler.
  GpuRenderer(Gpu gpu, std::uint8_t render_mode, std::uint32_t width, std::uint32_t height);
  ~GpuRenderer() override;

  void render(Target& target, const View& view, std::uint32_t width, std::uint32_t height) override;
  /// Draws into `target` (the colour attachment) from `camera`.
  void render_into(const std::shared_ptr<gpu::TextureView>& target, const Camera& camera,
                   std::uint32_t width, std::uint32_t height);

  const texture::Image* atlas_view() const override {
    return atlas_image_ ? &*atlas_image_ : nullptr;
  }
  bool has_post() const override { return post_ != nullptr; }
  void drop_post() override { post_.reset(); }
  Stats stats() const override;
  std::array<std::string, 2> descriptions() const override;
  Vram vram() const override;
  Gpu gpu() const override { return gpu_; }

  void set_atlas(const texture::Atlas& atlas) override;
  void set_tints(std::span<const orrvik_core::proto::MaterialDef> materials) override;
  void set_fluid_opacity(std::span<const std::pair<std::uint16_t, float>> opacities) override;
  void set_chunk_tint(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> tint) override;
  void set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) override;
  void remove_chunk(orrvik_core::ChunkPos pos) override;
  void clear() override;
  void clear_models() override;
  void rebase(std::array<std::int32_t, 3> shift) override;
  void set_selection(std::span<const Vec3> corners) override { lines_->set_selection(corners); }
  void add_model(std::string id, std::shared_ptr<const orrvik_core::model::Model> model,
                 float scale) override;
  void set_model_texture(const std::string& id,
                         std::shared_ptr<const texture::Image> image) override;
  void drop_model(const std::string& id) override;
  void set_blobs(std::span<const BlobTile> blobs) override { blobs_->set(blobs); }
  void set_props(std::span<const PropBox> props) override;
  void set_viewmodel(std::span<const viewmodel::Piece> pieces) override;
  bool has_model(const std::string& id) const override { return bodies_->has_model(id); }
  std::optional<Mat4> attachment(const skinned::Figure& figure,
                                 std::string_view joint) const override {
    return bodies_->attachment(figure, joint);
  }
  /// Whether the humanoid or any model has a figure prepared this frame.
  bool any_figure() const { return bodies_->any_figure(); }

  particle::Pass& particles() override { return *particles_; }
  lightning::Pass& lightning() override { return *lightning_; }
  clouds::Pass& clouds() override { return *clouds_; }
  clouds::Starfield& stars() override { return clouds_->starfield(); }
  place_fog::PlaceFog& place_fog() override { return *place_fog_; }

  /// Draws each listed chunk's cutout mesh with `pipeline`.
  void draw_cutout(gpu::RenderPass& pass, const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                   std::span<const VisibilityEntry> list);

  /// Whether the world pass leaves out the face directions of a chunk that can only be back
  /// faces (which the pipelines cull anyway): on, the image is the same with fewer vertices.
  /// Off, every list is drawn whole; tests compare the two.
  bool skip_back_faces = true;
  /// Whether the opaque terrain is drawn nearest chunk first, so that the depth test turns
  /// away more hidden fragments before they are shaded. The depth buffer is the same either
  /// way; off, the chunks go in key order.
  bool opaque_near_first = true;
  /// Whether the world pass leaves out the face directions of a chunk whose faces all lie
  /// outside the view (which the device would clip away whole): the image is the same with
  /// fewer vertices. Off, they are drawn.
  bool skip_outside_faces = true;
  /// Whether the world pass draws with pipelines built for the frame's switches (see
  /// `WorldSwitches`): what is switched off leaves the shader instead of being computed and
  /// thrown away. The image is the same; off, the general pipelines draw, and tests compare
  /// the two. The chain of the beautiful mode keeps its own pipelines.
  bool fixed_pipelines = true;
  /// What the last world pass submitted of the chunk streams: draw calls, and quads (a
  /// sprite card counted as one).
  struct WorldPassFigures {
    std::size_t draws = 0;
    std::uint64_t quads = 0;
  };
  const WorldPassFigures& world_pass_figures() const { return world_figures_; }

  // What tests and the overlay read.
  const ChunkMeshes& chunks() const { return *chunks_; }
  const TintTable& tint_table() const { return *tints_; }
  const AtlasViews& atlas() const { return atlas_; }
  const DepthTarget& depth() const { return depth_; }
  std::array<std::uint32_t, 2> depth_size() const { return depth_size_; }
  const std::shared_ptr<gpu::BindGroup>& world_bind_group() const { return world_group_; }
  const std::shared_ptr<gpu::Buffer>& instances() const { return instances_; }
  std::uint64_t instance_capacity() const { return instance_capacity_; }
  const FrameLists& lists() const { return lists_; }
  gpu::TextureFormat target_format() const { return format_; }
  const place_fog::Record& fog_record() const { return fog_record_; }
  std::uint32_t chunk_border_count() const { return chunk_border_count_; }
  std::uint8_t render_mode() const { return render_mode_; }
  /// The humanoid, the server's models and the figure pipelines.
  const skinned::Bodies& bodies() const { return *bodies_; }
  /// The cloud deck, for the tests, the benchmarks and the debug switches.
  clouds::GpuPass& deck() { return *clouds_; }
  const Blobs& blobs() const { return *blobs_; }
  const Lines& lines() const { return *lines_; }
  const particle::GpuPass& particle_pass() const { return *particles_; }
  const lightning::GpuPass& lightning_pass() const { return *lightning_; }
  const PropBuffer& props() const { return *props_; }
  const Viewmodel& viewmodel() const { return *viewmodel_; }
  /// The world pass's clear colour of the last frame.
  const std::array<float, 4>& last_clear() const { return last_clear_; }
  /// The post chain of the beautiful mode; none in the other modes and for an empty frame.
  const graph::Post* post() const { return post_.get(); }
  /// The sun's shadow cascades the chain holds; none without them.
  Shadows* cascades() const { return post_ != nullptr ? post_->shadows() : nullptr; }

  /// What draws in the chain's "air-after-fog" pass (particles, lightning): listed by their
  /// owners when they are built; each must outlive the renderer's frames.
  std::vector<const graph::AirAfterFog*> air_after_fog;

 private:
  void rebuild_world_group();
  void fit_post(std::uint32_t width, std::uint32_t height);
  graph::FrameRecord post_frame(const Camera& camera, const Mat4& vp,
                                const FrameScene& scene) const;
  void prepare_clouds(const Camera& camera, const Mat4& vp, const FrameScene& scene);
  void upload_instances();
  void record_world_pass(gpu::CommandEncoder& encoder,
                         const std::shared_ptr<gpu::TextureView>& target);
  /// Draws a quad list of `indices` indices whose vertices are bound at slot 0, for the
  /// chunk record `instance`, leaving out the directions that can only face away.
  void draw_faces(gpu::RenderPass& pass, const FaceList& faces, std::uint32_t indices,
                  std::uint32_t instance);
  /// The renderer's world pipelines for this frame: those built for its switches (each made
  /// on first need), else the general ones.
  graph::WorldPipelines own_pipelines();
  /// Whether the wind may move a vertex of one of `materials` this frame.
  bool sways(std::span<const orrvik_core::MaterialId> materials) const;

  // Owned resources, in the record's order: the destructor releases them first to last.
  Gpu gpu_;
  std::shared_ptr<gpu::RenderPipeline> world_pipeline_, fluid_pipeline_, glass_pipeline_,
      cutout_pipeline_, sprite_pipeline_;
  std::shared_ptr<gpu::Buffer> globals_;
  std::shared_ptr<gpu::BindGroupLayout> world_layout_;
  std::shared_ptr<gpu::BindGroup> world_group_;
  std::shared_ptr<gpu::Sampler> atlas_sampler_;
  AtlasViews atlas_;
  std::optional<TintTable> tints_;
  std::optional<place_fog::PlaceFog> place_fog_;
  std::optional<particle::GpuPass> particles_;
  std::optional<lightning::GpuPass> lightning_;
  std::optional<clouds::GpuPass> clouds_;
  std::optional<ChunkMeshes> chunks_;  // the meshes, their pool and the quad indices
  std::shared_ptr<gpu::Buffer> instances_;
  std::optional<skinned::Bodies> bodies_;
  DepthTarget depth_;
  std::unique_ptr<graph::Post> post_;
  graph::WorldResources post_world_;  // what the chain builds its world pipelines from
  std::shared_ptr<gpu::ShaderModule> world_shader_;
  std::optional<Blobs> blobs_;
  std::optional<Lines> lines_;  // the selection shader, pipeline and line buffers
  std::shared_ptr<gpu::RenderPipeline> prop_pipeline_, prop_float_pipeline_;
  std::optional<PropBuffer> props_;
  std::optional<Viewmodel> viewmodel_;

  // Plain fields.
  gpu::TextureFormat format_ = gpu::TextureFormat::Rgba8UnormSrgb;
  std::uint8_t render_mode_ = 0;
  std::optional<texture::Image> atlas_image_;
  std::array<std::uint32_t, 2> depth_size_{};
  std::uint64_t instance_capacity_ = 64;
  FrameLists lists_;
  std::vector<ListedChunk> listed_;
  std::vector<std::pair<float, std::size_t>> opaque_order_;  // distance², place in `visible`
  Globals globals_block_{};
  math::Vec3 camera_right_{1, 0, 0};
  Frustum frustum_{};  // this frame's view
  place_fog::Record fog_record_ = place_fog::kNoFog;
  std::uint32_t chunk_border_count_ = 0;
  std::size_t drawn_ = 0;
  WorldPassFigures world_figures_;
  std::array<float, 4> last_clear_{};
  std::vector<viewmodel::Piece> viewmodel_pieces_;
  // The pipelines built for each set of switches met, by `WorldSwitches::key`.
  struct FixedWorld {
    std::shared_ptr<gpu::ShaderModule> shader;
    std::shared_ptr<gpu::RenderPipeline> world, fluid, glass, cutout, sprite;
  };
  std::map<std::uint32_t, FixedWorld> fixed_;
};

}  // namespace client::render
