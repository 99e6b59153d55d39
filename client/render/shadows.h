// The sun's shadow cascades of the beautiful lighting mode: three depth layers of the world
// seen from the sun, each covering a longer slice of the camera's view than the one before,
// refitted to the camera every frame. The world pass samples the layers as group 1 of its
// `_shadowed` pipelines; chunk meshes and skinned figures are drawn into each layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "client/math.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/uniforms.h"
#include "client/render/visibility.h"
#include "client/render/world_pipeline.h"

namespace client::render {

class ChunkMeshes;

inline constexpr std::size_t kCascades = 3;
/// Where each cascade ends along the camera's view axis, in blocks.
inline constexpr std::array<float, kCascades> kCascadeEnds{12.8f, 44.8f, 160.0f};
/// How far beyond a slice's sphere, towards the sun, casters are still recorded.
inline constexpr float kCasterReach = 64.0f;
/// Below this vertical component of the light the sun is too low to fit to.
inline constexpr float kLowestSun = -0.05f;
/// Depth bias of the "shadow" pipeline: constant and slope scale.
inline constexpr std::int32_t kShadowBias = 1;
inline constexpr float kShadowSlopeBias = 1.5f;
/// The layers' side by the settings' shadow quality (off, low, medium, high); 0: none.
inline constexpr std::array<std::uint32_t, 4> kShadowMapSizes{0, 1024, 2048, 4096};

/// The map side for `quality` (config::ShadowQuality as a byte); 0 for off or unknown.
constexpr std::uint32_t shadow_map_size(std::uint8_t quality) {
  return quality < kShadowMapSizes.size() ? kShadowMapSizes[quality] : 0;
}

/// Whether cascades of `size` (0: none) are what `quality` asks for; off never agrees with
/// cascades, and no cascades agree only with off.
constexpr bool cascades_agree(std::uint32_t size, std::uint8_t quality) {
  return size == shadow_map_size(quality);
}

/// The depth state every caster pipeline draws into a cascade with: 32-bit float depth,
/// writes on, compare less, bias constant 1 and slope 1.5.
gpu::DepthState shadow_depth_state();

/// One frame's fit of the three cascades.
struct CascadeFit {
  std::array<math::Mat4, kCascades> matrices{};  // world-to-light clip, camera-relative
  std::array<float, kCascades> texel{};          // blocks per shadow texel
};

/// Fits the cascades to `camera` for sunlight travelling along `light_direction`; none when
/// the sun is too low (normalised vertical component above −0.05, or a zero direction). A sun
/// straight overhead takes +z instead of up as the light view's reference axis.
std::optional<CascadeFit> fit_cascades(const Camera& camera, const math::Vec3& light_direction,
                                       float aspect, std::uint32_t size);

/// The bind group layout "shadow-sample-layout": binding 0 the depth array, binding 1 the
/// comparison sampler. The `_shadowed` world pipelines take it as group 1.
std::shared_ptr<gpu::BindGroupLayout> shadow_sample_layout(const Gpu& gpu);

/// The bind group layout "shadow-draw-layout": binding 0 one cascade's 64-byte matrix.
std::shared_ptr<gpu::BindGroupLayout> shadow_draw_layout(const Gpu& gpu);

/// The world pipelines that sample the cascades (`fragment_shadowed`,
/// `fragment_glass_shadowed`, `fragment_cutout_shadowed`), on the world bind layout as group
/// 0 and the cascades' sample layout as group 1, for `format`.
struct ShadowedPipelines {
  std::shared_ptr<gpu::RenderPipeline> world, glass, cutout, sprite;
};
ShadowedPipelines build_shadowed_pipelines(
    const Gpu& gpu, const gpu::ShaderModule& world_shader,
    const std::shared_ptr<gpu::BindGroupLayout>& world_layout,
    const std::shared_ptr<gpu::BindGroupLayout>& sample_layout, std::uint8_t render_mode,
    gpu::TextureFormat format);

class Shadows {
 public:
  /// Creates the cascades with layers of `size` × `size`; every matrix the identity and
  /// every texel entry 160 / size. Creation failures go to the device's error handler.
  Shadows(const Gpu& gpu, std::uint32_t size);

  /// Refits the cascades and writes each matrix into its uniform buffer; with the sun too
  /// low, keeps the last fit and writes nothing. Answers whether it refitted.
  bool update(const Gpu& gpu, const Camera& camera, const math::Vec3& light_direction,
              float aspect);

  std::uint32_t size() const { return size_; }
  const std::array<math::Mat4, kCascades>& matrices() const { return matrices_; }
  const std::array<float, kCascades>& texel() const { return texel_; }
  /// The cascades' share of the frame uniforms.
  CascadeValues values() const { return {matrices_, texel_, size_}; }
  /// The cascades' culling volumes, for the casters list.
  std::array<Frustum, kCascades> volumes() const;

  /// What a caster needs to draw into cascade `i`: the layer as depth attachment, the
  /// cascade's bind group (binding 0: its world-to-light matrix) and `shadow_depth_state`.
  const std::shared_ptr<gpu::TextureView>& layer(std::size_t i) const { return layers_[i]; }
  const std::shared_ptr<gpu::BindGroup>& cascade_bind(std::size_t i) const {
    return cascade_binds_[i];
  }
  const std::shared_ptr<gpu::Buffer>& uniform(std::size_t i) const { return uniforms_[i]; }
  const std::shared_ptr<gpu::BindGroupLayout>& draw_layout() const { return draw_layout_; }
  /// Begins cascade `i`'s depth pass "shadow-cascade": the layer cleared to 1.0 and stored.
  gpu::RenderPass begin_pass(gpu::CommandEncoder& encoder, std::size_t i) const;

  /// What the world pass samples: group 1 of the `_shadowed` pipelines.
  const std::shared_ptr<gpu::BindGroupLayout>& sample_layout() const { return sample_layout_; }
  const std::shared_ptr<gpu::BindGroup>& sample_bind() const { return sample_bind_; }

  const std::shared_ptr<gpu::Texture>& texture() const { return texture_; }
  const std::shared_ptr<gpu::TextureView>& array() const { return array_; }
  const std::shared_ptr<gpu::Sampler>& sampler() const { return sampler_; }
  /// The chunk caster pipeline "shadow".
  const std::shared_ptr<gpu::RenderPipeline>& pipeline() const { return pipeline_; }
  /// The bytes the debug overlay counts for the layers.
  std::uint64_t vram() const { return std::uint64_t{size_} * size_ * kCascades * 4; }

 private:
  std::uint32_t size_;
  std::array<math::Mat4, kCascades> matrices_;
  std::array<float, kCascades> texel_;
  std::shared_ptr<gpu::Texture> texture_;
  std::shared_ptr<gpu::TextureView> array_;
  std::array<std::shared_ptr<gpu::TextureView>, kCascades> layers_;
  std::shared_ptr<gpu::BindGroupLayout> sample_layout_, draw_layout_;
  std::shared_ptr<gpu::Sampler> sampler_;
  std::array<std::shared_ptr<gpu::Buffer>, kCascades> uniforms_;
  std::array<std::shared_ptr<gpu::BindGroup>, kCascades> cascade_binds_;
  std::shared_ptr<gpu::ShaderModule> shader_;
  std::shared_ptr<gpu::RenderPipeline> pipeline_;
  std::shared_ptr<gpu::BindGroup> sample_bind_;
};

/// Draws more casters into cascade `i`'s open pass (figures, after the chunks).
using CascadeCasters = std::function<void(gpu::RenderPass& pass, std::size_t i)>;

/// The frame's shadow passes: for each cascade a pass "shadow-cascade" drawing the opaque
/// mesh of every caster with the "shadow" pipeline, then `more` in the same pass. A caster
/// whose chunk (its record in `records`) lies wholly outside a cascade's volume is left out
/// of that cascade's pass: it could not reach its layer.
void record_shadow_passes(gpu::CommandEncoder& encoder, const Shadows& shadows,
                          const ChunkMeshes& chunks,
                          const std::shared_ptr<gpu::Buffer>& instances,
                          std::span<const VisibilityEntry> casters,
                          std::span<const ChunkInstance> records,
                          const CascadeCasters& more = {});

}  // namespace client::render
