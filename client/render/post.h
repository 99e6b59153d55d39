// The beautiful lighting mode's render targets and post chain. The world pass draws into a
// 16-bit float target ("post-scene") with the chain's own depth; five full-screen steps then
// fog it from depth (painting the stars, the rainbow and the sun's disc back over open sky),
// keep its bright parts, blur them at half size both ways, and composite: bloom added back,
// exposure, a soft-shouldered tonemap and the colour-grading table, into the frame's target.
//
// How the other passes plug in:
// - Every pipeline that draws into the float target is built for `kPostFormat`. A pass that
//   draws both in the world pass of simple/classic (surface format) and in the beautiful mode
//   keeps one pipeline per format and picks with a `float_target` flag at draw time, as
//   `clouds::GpuPass::draw(pass, float_target)` does (blob shadows, props, particles,
//   lightning). `float_target` is `GpuRenderer::has_post()` for the frame being drawn.
// - The world pipelines of the mode are the chain's (`Post::world_pipelines`). The figures'
//   skinned colour pipeline and the selection pipeline are built by their owners through the
//   builders of `WorldResources`, called by `Post::new` with `kPostFormat`.
// - Particles and lightning draw over the fogged image in the "air-after-fog" pass, between
//   the fog step and the threshold, so their own shaders fog them and they still bloom: they
//   implement `AirAfterFog` and are listed in `GpuRenderer::air_after_fog` by their owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/math.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/grading.h"
#include "client/render/renderer.h"
#include "client/render/shadows.h"

namespace client::render::graph {

using Vec4 = std::array<float, 4>;

/// The format of the float targets: what every beautiful-mode pipeline draws into.
inline constexpr gpu::TextureFormat kPostFormat = gpu::TextureFormat::Rgba16Float;
/// The label of the pass particles and lightning draw in, over the fogged image.
inline constexpr const char* kAirAfterFog = "air-after-fog";

/// One float colour target: sampled and drawn into.
struct Target {
  std::shared_ptr<gpu::TextureView> view;
  std::shared_ptr<gpu::Texture> texture;
  gpu::TextureDesc description;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint64_t bytes = 8;  // width × height × 8, for the overlay's memory figures

  /// A `kPostFormat` target of at least 1 × 1 (a 0 raised to 1).
  static Target new_(gpu::Device& device, const std::string& label, std::uint32_t width,
                     std::uint32_t height);
};

/// The uniform block of one step, byte for byte as post.glsl declares it.
struct alignas(16) Block {
  Mat4 inverse_view_projection;
  Vec4 sky;            // sky colour, fog far
  Vec4 sun;            // sun colour, its tint's strength on the fog
  Vec4 sun_direction;  // the way sunlight travels, fog curve
  std::array<float, 2> texel;  // one texel of the step's source
  std::array<float, 2> params;
  float intensity;  // bloom added back
  float exposure;
  float graded;  // 1 when the grade is not the neutral one
  float fog_up;
  Vec4 fog_here;
  Vec4 fog_frame;
  Vec4 fog_grid;
  Vec4 cave_fog;
  Vec4 rainbow;
  Vec4 rainbow_bands;
  Vec4 rainbow_light;
  Vec4 stars;  // visibility, the sky's turn (cos, sin), pixel angle
  Vec4 disc;
};
static_assert(sizeof(Block) == 288);
static_assert(offsetof(Block, inverse_view_projection) == 0);
static_assert(offsetof(Block, sky) == 64);
static_assert(offsetof(Block, sun) == 80);
static_assert(offsetof(Block, sun_direction) == 96);
static_assert(offsetof(Block, texel) == 112);
static_assert(offsetof(Block, params) == 120);
static_assert(offsetof(Block, intensity) == 128);
static_assert(offsetof(Block, exposure) == 132);
static_assert(offsetof(Block, graded) == 136);
static_assert(offsetof(Block, fog_up) == 140);
static_assert(offsetof(Block, fog_here) == 144);
static_assert(offsetof(Block, fog_frame) == 160);
static_assert(offsetof(Block, fog_grid) == 176);
static_assert(offsetof(Block, cave_fog) == 192);
static_assert(offsetof(Block, rainbow) == 208);
static_assert(offsetof(Block, rainbow_bands) == 224);
static_assert(offsetof(Block, rainbow_light) == 240);
static_assert(offsetof(Block, stars) == 256);
static_assert(offsetof(Block, disc) == 272);

/// The uniform buffers, one per step.
enum Uniform : std::uint32_t {
  kThreshold = 0,
  kBlurH = 1,
  kBlurV = 2,
  kComposite = 3,
  kFog = 4,
};
inline constexpr std::size_t kUniforms = 5;
inline constexpr float kBloomIntensity = 0.35f;
inline constexpr float kSunFogTint = 0.6f;
inline constexpr float kCutoff = 1.0f;
inline constexpr float kKnee = 0.6f;

/// What the frame gives `Post::write` of itself.
struct FrameRecord {
  Mat4 inverse_view_projection = math::kIdentity;
  std::array<Vec4, 3> fog{};      // the place fog: here, frame, grid
  std::array<Vec4, 3> rainbow{};  // rainbow, rainbow_bands, rainbow_light
  Vec4 stars{};                   // visibility, turn cos, turn sin, pixel angle
  Grade grade{};
  Vec3 sky_colour{};
  Vec3 sun_colour{};
  Vec3 sun_direction{0, -1, 0};
  float fog_curve = 2;
  float fog_far = 1;
  float fog_up = 1;
  Vec3 cave_fog{};
  Vec3 disc{};  // the painted disc's colour
};

/// What each uniform block (in index order) is written with for a chain of `width` ×
/// `height`: the texel of its source and its params.
struct StepInputs {
  std::array<float, 2> texel{};
  std::array<float, 2> params{};
};
std::array<StepInputs, kUniforms> step_inputs(std::uint32_t width, std::uint32_t height);

/// The block of one step.
Block block_of(const FrameRecord& frame, std::array<float, 2> texel, std::array<float, 2> params);

/// Builds one extra world pipeline of the mode for `format` on `gpu`; null when it cannot.
using PipelineBuilder =
    std::function<std::shared_ptr<gpu::RenderPipeline>(const Gpu& gpu, gpu::TextureFormat format)>;

/// What the chain's world pipelines are built from.
struct WorldResources {
  std::shared_ptr<gpu::ShaderModule> world_shader;
  std::shared_ptr<gpu::BindGroupLayout> world_layout;
  PipelineBuilder skinned;    // the figures' colour pipeline; empty: none
  PipelineBuilder selection;  // the selection outline and chunk borders; empty: none
};

/// What the frame asks of the chain.
struct Request {
  std::uint32_t cascades = 0;  // 1: with shadow cascades
  std::uint32_t cascade_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t render_mode = 0;
};

/// The request for a shadow quality (0 off to 3 high) and a frame size.
Request request_for(std::uint8_t shadow_quality, std::uint32_t width, std::uint32_t height,
                    std::uint8_t render_mode);
/// The bloom targets' side: max(⌊side / 2⌋, 1).
std::array<std::uint32_t, 2> bloom_size(std::uint32_t width, std::uint32_t height);

/// The world pipelines of the mode, for the float target.
struct WorldPipelines {
  std::shared_ptr<gpu::RenderPipeline> world, fluid, glass, cutout, sprite, selection, skinned;
};

/// A pass that draws in "air-after-fog": over the fogged float image with the chain's depth
/// attached read-only, in its float variant.
class AirAfterFog {
 public:
  virtual ~AirAfterFog() = default;
  /// Whether it has anything to draw this frame (the pass is recorded only when one has).
  virtual bool air_any() const = 0;
  /// Draws into the pass.
  virtual void air_draw(gpu::RenderPass& pass) const = 0;
};

/// One step of the chain.
struct Step {
  const char* label = "";
  std::shared_ptr<gpu::RenderPipeline> pipeline;
  std::shared_ptr<gpu::TextureView> source;
  std::shared_ptr<gpu::TextureView> target;
  std::shared_ptr<gpu::Buffer> fog_cells;
  std::shared_ptr<gpu::Buffer> star_bins;
  std::shared_ptr<gpu::Buffer> star_list;
  std::uint32_t uniform = 0;
  std::shared_ptr<gpu::TextureView> bloom;  // null: the black view
};

/// The storage buffers every step binds.
struct StepBuffers {
  std::shared_ptr<gpu::Buffer> fog_cells;
  std::shared_ptr<gpu::Buffer> star_bins;
  std::shared_ptr<gpu::Buffer> star_list;
};

/// The chain. Exists only in the beautiful mode with a frame of non-zero size.
class Post {
 public:
  /// Builds everything in the order the chain's resources depend on each other. Failures
  /// go to the device's error handler; what failed is left null and skipped when drawn.
  static std::unique_ptr<Post> new_(const Gpu& gpu, const WorldResources& world,
                                    const Request& request);
  ~Post();
  Post(const Post&) = delete;
  Post& operator=(const Post&) = delete;

  /// Writes block `index` (0..4) of the frame; a failed write goes to the error handler.
  void write(const Gpu& gpu, std::uint32_t index, std::array<float, 2> texel,
             std::array<float, 2> params, const FrameRecord& frame) const;
  /// The five blocks of a frame, each with its texel and params.
  void write_all(const Gpu& gpu, const FrameRecord& frame) const;
  /// Records one step: its bind group, a pass clearing its target, one triangle.
  void step(const Gpu& gpu, gpu::CommandEncoder& encoder, const Step& step) const;
  /// Records the whole chain after the world pass: fog, the air passes (when any has
  /// something), threshold, both blurs, and the composite into `target`.
  void record(const Gpu& gpu, gpu::CommandEncoder& encoder, const StepBuffers& buffers,
              std::span<const AirAfterFog* const> air,
              const std::shared_ptr<gpu::TextureView>& target) const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  /// The cascades, when the chain was made with them.
  Shadows* shadows() const { return shadows_.get(); }
  /// The cascades' map side; 0 without.
  std::uint32_t cascade_size() const;
  /// Whether the chain serves a frame of `width` × `height` at `shadow_quality`.
  bool fits(std::uint32_t width, std::uint32_t height, std::uint8_t shadow_quality) const;

  const Target& scene() const { return scene_; }
  const Target& fogged() const { return fogged_; }
  const Target& bloom_a() const { return bloom_a_; }
  const Target& bloom_b() const { return bloom_b_; }
  const std::shared_ptr<gpu::Texture>& black_texture() const { return black_; }
  const std::shared_ptr<gpu::TextureView>& black() const { return black_view_; }
  const std::shared_ptr<gpu::Texture>& depth_texture() const { return depth_; }
  const std::shared_ptr<gpu::TextureView>& depth() const { return depth_view_; }
  const std::shared_ptr<gpu::BindGroupLayout>& layout() const { return layout_; }
  const std::shared_ptr<gpu::Sampler>& sampler() const { return sampler_; }
  const std::array<std::shared_ptr<gpu::Buffer>, kUniforms>& uniforms() const { return uniforms_; }
  const std::shared_ptr<gpu::RenderPipeline>& threshold() const { return threshold_; }
  const std::shared_ptr<gpu::RenderPipeline>& blur() const { return blur_; }
  const std::shared_ptr<gpu::RenderPipeline>& fog() const { return fog_; }
  const std::shared_ptr<gpu::RenderPipeline>& composite() const { return composite_; }
  const WorldPipelines& world_pipelines() const { return world_; }
  grade::Grading& grading() { return *grading_; }
  const grade::Grading& grading() const { return *grading_; }
  /// The overlay's figure: its four float targets, the cascades when it has them (three
  /// 4-byte layers), and the grading table.
  std::uint64_t bytes() const;

 private:
  Post() = default;

  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
  std::unique_ptr<Shadows> shadows_;
  std::shared_ptr<gpu::ShaderModule> module_;
  std::shared_ptr<gpu::BindGroupLayout> layout_;
  std::shared_ptr<gpu::PipelineLayout> pipeline_layout_;
  std::shared_ptr<gpu::Texture> black_;
  std::shared_ptr<gpu::TextureView> black_view_;
  Target scene_, fogged_, bloom_a_, bloom_b_;
  std::shared_ptr<gpu::Texture> depth_;
  std::shared_ptr<gpu::TextureView> depth_view_;
  std::shared_ptr<gpu::RenderPipeline> threshold_, blur_, fog_, composite_;
  std::array<std::shared_ptr<gpu::Buffer>, kUniforms> uniforms_;
  WorldPipelines world_;
  std::optional<grade::Grading> grading_;
  std::shared_ptr<gpu::Sampler> sampler_;
};

// The chain's arithmetic on the CPU, as post.glsl does it (for tests and checks).

float luma(const Vec3& c);
/// The bright pass's weight of a colour: clamp((luma − cutoff) / max(knee, 0.0001), 0, 1).
float threshold_weight(const Vec3& c, float cutoff = kCutoff, float knee = kKnee);
/// The soft shoulder: x up to 0.8, then easing towards 1.
float shoulder(float x);
/// The tonemap: unchanged below the knee, else hue-preserving mixed a sixth towards
/// per-channel.
Vec3 tonemap(const Vec3& c);

}  // namespace client::render::graph
