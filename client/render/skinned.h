// Skinned figures: bodies drawn as a model's triangles moved by its joints' matrices, posed
// each frame from one of its clips. One `Skinned` holds the GPU form of one model; each frame
// it turns the session's `Figure` records into per-instance records and one joint palette,
// and draws them all in one instanced draw per pass. `Bodies` is the renderer's share of it:
// the built-in humanoid, the models the server pushes, their textures and the pipelines.
//
// Posing (clip choice, carry bends, attachments) is plain CPU work over the model, so the
// renderer without a GPU answers the same questions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"
#include "client/render/visibility.h"
#include "client/texture/image.h"
#include "core/model/animate.h"
#include "core/model/model.h"

namespace client::render::skinned {

using orrvik_core::model::Model;
using orrvik_core::model::animate::JointOverride;

/// One vertex on the GPU (vertex buffer 0, locations 0-4).
struct Vertex {
  std::array<float, 3> position{};  // cells, model space
  std::array<float, 3> normal{};
  std::array<float, 2> uv{};
  std::array<std::uint32_t, 4> joints{};
  std::array<float, 4> weights{};
};
static_assert(sizeof(Vertex) == 64);

/// One figure on the GPU (vertex buffer 1, locations 5-8).
struct Instance {
  std::array<float, 4> offset{};     // feet, camera-relative blocks; w 0
  std::array<float, 4> placement{};  // yaw, first palette matrix (u32 bits), pitch, pivot
  std::array<float, 4> light{};      // sky reach, block light r, g, b
  std::array<float, 4> tint{};       // alpha 1
};
static_assert(sizeof(Instance) == 64);

inline constexpr std::uint64_t kFirstInstances = 256;
inline constexpr std::uint64_t kFirstMatrices = 6'144;
/// How far a carried item bends its arm, radians about the arm's x axis.
inline constexpr float kCarryBend = 0.35f;

/// The model's vertices in the GPU form.
std::vector<Vertex> convert(const Model& model);
/// The radius (blocks) of a sphere about the feet that holds every pose of the figure.
float cull_radius(const Model& model);
/// The clip a figure's `gait` picks ("idle" for 0 and any unknown value); none when the
/// model lacks it (the rest pose).
const orrvik_core::model::Clip* clip_for(const Model& model, std::uint8_t gait);
/// The arm bends of carried items: "arm.r" first, then "arm.l", each only when present.
std::vector<JointOverride> carry_pose(const Model& model, bool right, bool left);
/// The model-space matrix of joint `joint` posed as `figure`; none without such a joint.
std::optional<Mat4> attachment(const Model& model, const Figure& figure, std::string_view joint);
/// Appends the skinning matrices of `figure` to `palette` (one identity for a model without
/// joints).
void pose_into(const Model& model, const Figure& figure, std::vector<Mat4>& palette);
/// `model` with every position times `scale`, unless `scale` is within 2^−23 of 1.
Model scaled(Model model, float scale);
/// The next power of two at or above `count` (1 below 2).
std::uint64_t grown(std::uint64_t count);

/// The figures that pass culling, in their order: the first `tested` are kept when culling
/// is off or their box (offset ± `radius`) touches `camera` or one of `extra`; the rest
/// follow unchanged.
std::vector<Figure> choose(std::span<const Figure> figures, std::size_t tested, float radius,
                           bool culling, const Frustum& camera, std::span<const Frustum> extra);

/// The GPU form of one model.
class Skinned {
 public:
  /// `model` with its positions times `scale` (see `scaled`); a model left as it is, is
  /// shared, not copied.
  Skinned(const Gpu& gpu, std::shared_ptr<const Model> model, float scale = 1);
  Skinned(const Gpu& gpu, Model model)
      : Skinned(gpu, std::make_shared<const Model>(std::move(model))) {}

  /// Uploads `image` as a new skin and binds it.
  void set_texture(const Gpu& gpu, const texture::Image& image);
  /// Binds `skin`, uploaded already (and perhaps shared with other models).
  void set_skin(const Gpu& gpu, std::shared_ptr<gpu::TextureView> skin);
  std::vector<JointOverride> carry_pose(bool right, bool left) const {
    return skinned::carry_pose(*model_, right, left);
  }
  std::optional<Mat4> attachment(const Figure& figure, std::string_view joint) const {
    return skinned::attachment(*model_, figure, joint);
  }
  /// This frame's instances and palette, written to their buffers (grown as needed).
  void prepare(const Gpu& gpu, std::span<const Figure> figures);
  /// Draws the first min(n, prepared) instances; the caller has set the pipeline and the
  /// groups below 2.
  void draw_first(gpu::RenderPass& pass, std::uint32_t n) const;

  const Model& model() const { return *model_; }
  float radius() const { return radius_; }
  std::uint32_t index_count() const { return index_count_; }
  std::uint32_t prepared() const { return prepared_; }
  std::uint64_t instance_capacity() const { return instance_capacity_; }
  std::uint64_t palette_capacity() const { return palette_capacity_; }
  const std::shared_ptr<gpu::Buffer>& instances() const { return instances_; }
  const std::shared_ptr<gpu::Buffer>& palette() const { return palette_; }
  const std::shared_ptr<gpu::BindGroup>& palette_group() const { return palette_group_; }
  const std::shared_ptr<gpu::BindGroup>& texture_group() const { return texture_group_; }
  /// The skin bound now.
  const std::shared_ptr<gpu::TextureView>& skin() const { return skin_; }
  const std::shared_ptr<gpu::BindGroupLayout>& palette_layout() const { return palette_layout_; }
  const std::shared_ptr<gpu::BindGroupLayout>& texture_layout() const { return texture_layout_; }
  const std::shared_ptr<gpu::ShaderModule>& shader() const { return shader_; }
  /// The instance records of the last `prepare`.
  std::span<const Instance> last_instances() const { return staged_; }

 private:
  void rebuild_palette_group(const Gpu& gpu);

  std::shared_ptr<const Model> model_;  // never null
  float radius_ = 1;
  std::uint32_t index_count_ = 0;
  std::shared_ptr<gpu::Buffer> vertices_, indices_, instances_, palette_;
  std::uint64_t instance_capacity_ = kFirstInstances;
  std::uint64_t palette_capacity_ = kFirstMatrices;
  std::uint32_t prepared_ = 0;
  std::shared_ptr<gpu::BindGroupLayout> palette_layout_, texture_layout_;
  std::shared_ptr<gpu::BindGroup> palette_group_, texture_group_;
  std::shared_ptr<gpu::Sampler> sampler_;
  std::shared_ptr<gpu::TextureView> skin_;
  std::shared_ptr<gpu::ShaderModule> shader_;
  std::vector<Instance> staged_;
  std::vector<Mat4> matrices_;
};

/// The texture "skinned-skin" holding `image` (at least 1 × 1), and its view.
std::shared_ptr<gpu::TextureView> upload_skin(const Gpu& gpu, const texture::Image& image);

/// The pipeline "skinned": group 0 `frame_layout`, group 1 empty, group 2 the palette,
/// group 3 the skin; line polygons in wireframe where the device draws them.
std::shared_ptr<gpu::RenderPipeline> colour_pipeline(
    const Gpu& gpu, const Skinned& skinned,
    const std::shared_ptr<gpu::BindGroupLayout>& frame_layout, std::uint8_t render_mode,
    gpu::TextureFormat format);
/// The pipeline "skinned-shadow": group 0 empty, group 1 `cascade_layout`, group 2 the
/// palette; depth only.
std::shared_ptr<gpu::RenderPipeline> shadow_pipeline(
    const Gpu& gpu, const Skinned& skinned,
    const std::shared_ptr<gpu::BindGroupLayout>& cascade_layout);

/// What a frame's figure culling sees.
struct Culling {
  bool on = true;
  Frustum camera;
  std::vector<Frustum> extra;  // the cascades' volumes while they exist
};

/// The renderer's figures: the humanoid, the server's models and textures by name, and the
/// pipelines drawing them.
class Bodies {
 public:
  Bodies(const Gpu& gpu, const std::shared_ptr<gpu::BindGroupLayout>& frame_layout,
         std::uint8_t render_mode, gpu::TextureFormat format);
  Bodies(const Bodies&) = delete;
  Bodies& operator=(const Bodies&) = delete;
  /// Releases the colour pipeline, then the shadow pipeline, then the models.
  ~Bodies();

  /// Releases the humanoid's buffers ahead of the rest, as the renderer's release order
  /// has it; nothing of the bodies may be used after it but their release.
  void release_humanoid();

  void add_model(const Gpu& gpu, const std::string& name, std::shared_ptr<const Model> model,
                 float scale);
  /// Skins model `name` with `image`; models given the same image share one upload.
  void set_model_texture(const Gpu& gpu, const std::string& name,
                         std::shared_ptr<const texture::Image> image);
  /// Forgets model `name` and its texture.
  void drop_model(const std::string& name);
  void clear_models();
  bool has_model(const std::string& name) const { return models_.contains(name); }
  std::optional<Mat4> attachment(const Figure& figure, std::string_view joint) const {
    return humanoid_.attachment(figure, joint);
  }
  /// Culls and prepares this frame's figures: the humanoids but an always-drawn tail of
  /// `tail`, and every listed model's.
  void prepare(const Gpu& gpu, const render::Figures& figures, std::size_t tail,
               const Culling& culling);
  /// Whether any figure was prepared this frame.
  bool any_figure() const;
  /// The world pass's figures with `pipeline` (the surface's or the float target's), the
  /// last humanoid left out when `skip_last`. The caller has set group 0.
  void draw_colour(gpu::RenderPass& pass, const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                   bool skip_last) const;
  /// One cascade's figures, every one, with `cascade` (that cascade's matrix) as group 1;
  /// nothing without the cascades' pipeline or a prepared figure.
  void draw_shadow(gpu::RenderPass& pass, const std::shared_ptr<gpu::BindGroup>& cascade) const;

  /// Makes the depth-only pipeline for cascades of `cascade_layout` (none: drops it).
  void set_cascades(const Gpu& gpu, const std::shared_ptr<gpu::BindGroupLayout>& cascade_layout);
  /// The colour pipeline for another target format (the float target's variant).
  std::shared_ptr<gpu::RenderPipeline> colour_variant(
      const Gpu& gpu, const std::shared_ptr<gpu::BindGroupLayout>& frame_layout,
      gpu::TextureFormat format) const;

  const Skinned& humanoid() const { return humanoid_; }
  const std::map<std::string, Skinned>& models() const { return models_; }
  const std::shared_ptr<gpu::RenderPipeline>& pipeline() const { return colour_; }
  const std::shared_ptr<gpu::RenderPipeline>& shadow() const { return shadow_; }

 private:
  std::uint8_t render_mode_ = 0;
  Skinned humanoid_;
  std::map<std::string, Skinned> models_;
  std::map<std::string, std::shared_ptr<const texture::Image>> textures_;  // by model name
  // Each image of `textures_` uploaded once, by its address, with how many names use it.
  struct Upload {
    std::shared_ptr<gpu::TextureView> view;
    std::size_t users = 0;
  };
  std::map<const texture::Image*, Upload> skins_;
  std::shared_ptr<gpu::RenderPipeline> colour_, shadow_;

  /// Counts a name out of the upload of `image`, dropping the upload with its last user.
  void release_skin(const texture::Image* image);
};

}  // namespace client::render::skinned
