/*
 * Fits three depth cascades to the camera and records the passes that draw chunk casters into
 * them. `update` runs `fit_cascades`, keeps the matrices and texel sizes, and uploads each matrix
 * to its cascade's uniform buffer. `record_shadow_passes` then opens one pass per cascade and
 * culls with volumes built from those same stored matrices, so `update` has to come first in a
 * frame. Everything is measured relative to the camera, which sits at the origin of the fit. A sun
 * too low leaves the previous fit in force, on the CPU and in the buffers alike.
 */
#include "client/render/shadows.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "client/render/chunk_meshes.h"
#include "client/render/shaders.h"

namespace client::render {

namespace {

// Matrices are uploaded by reinterpreting their memory, so the type must stay sixteen packed
// floats; the assertion stops the build if its size changes.
constexpr std::uint64_t kMatrixBytes = sizeof(math::Mat4);
static_assert(kMatrixBytes == 64);
// Before the first fit each cascade is taken to span the whole reach.
constexpr float kFirstSpan = 160.0f;
// Below this the light runs along the world's up axis and n × up has no direction.
constexpr float kParallel = 1e-6f;
// Keeps `1 / r` finite in the projection when a slice's corners all but coincide.
constexpr float kLeastRadius = 0.001f;
constexpr float kChunkBlocks = 16.0f;

// The right-handed look-to view from `eye` along unit `n`, with `s` and `u` its unit right
// and up: rows (s, −s·e), (u, −u·e), (−n, n·e), (0, 0, 0, 1), stored by column.
math::Mat4 look_to_from(const math::Vec3& eye, const math::Vec3& s, const math::Vec3& u,
                        const math::Vec3& n) {
  // The last column cancels the eye: for a point at `eye` the first row gives s·e − s·e = 0, so
  // the eye lands on the origin.
  return {s[0], u[0], -n[0], 0, s[1], u[1], -n[1], 0, s[2], u[2], -n[2], 0,
          -math::dot(s, eye), -math::dot(u, eye), math::dot(n, eye), 1};
}

// Right-handed orthographic projection: x and y from −r to r, view depth 0 to `far` mapped
// to 0..1.
math::Mat4 orthographic(float r, float far) {
  // The view looks along −z, hence −1 / far: depth 0 gives 0 and z = −far gives 1. No depth offset
  // is needed because the near plane passes through the eye.
  return {1 / r, 0, 0, 0, 0, 1 / r, 0, 0, 0, 0, -1 / far, 0, 0, 0, 0, 1};
}

}  // namespace

// The strict compare works with the 1.0 clear in `begin_pass`: the first caster in front of the
// far plane wins its texel, and an equal depth drawn later changes nothing.
gpu::DepthState shadow_depth_state() {
  return {.format = gpu::TextureFormat::Depth32Float,
          .write = true,
          .compare = gpu::CompareFunction::Less,
          .bias = kShadowBias,
          .bias_slope_scale = kShadowSlopeBias};
}

std::optional<CascadeFit> fit_cascades(const Camera& camera, const math::Vec3& light_direction,
                                       float aspect, std::uint32_t size) {
  // 1. The sun too low (or no direction at all): keep the last fit.
  const math::Vec3 n = math::normalise(light_direction);
  // Written as a negated comparison so that a NaN component is refused too; `n[1] > kLowestSun`
  // would let it through.
  if (!(n[1] <= kLowestSun)) return std::nullopt;
  // 2. The camera's basis.
  const math::Vec3 f = forward(camera.yaw, camera.pitch);
  // The order of the cross products sets the handedness: f = (0, 0, −1) gives right = (1, 0, 0)
  // and up = (0, 1, 0).
  const math::Vec3 right = math::normalise(math::cross(f, {0, 1, 0}));
  const math::Vec3 up = math::normalise(math::cross(right, f));
  // 3. The light's basis; a sun straight overhead takes +z as its reference axis.
  math::Vec3 across = math::cross(n, {0, 1, 0});
  // For n = (0, −1, 0) the first product is zero and could not be normalised. Crossing with +z
  // gives s = (−1, 0, 0), and then u = (0, 0, 1).
  if (math::length(across) < kParallel) across = math::cross(n, {0, 0, 1});
  const math::Vec3 s = math::normalise(across);
  // `s` and `n` are perpendicular unit vectors, so their product already has length one.
  const math::Vec3 u = math::cross(s, n);
  // 4. Each slice's bounding sphere, seen from up to 64 blocks beyond it towards the sun.
  const float t = std::tan(camera.fov_y / 2);
  // A size of 0 counts as 1, so the texel division below stays finite.
  const float side = float(std::max(size, 1u));
  CascadeFit fit;
  // Each slice starts where the one before ended, so the cascades leave no gap along the view
  // axis.
  float a = camera.near;
  for (std::size_t i = 0; i < kCascades; ++i) {
    const float b = kCascadeEnds[i];
    std::array<math::Vec3, 8> corners{};
    std::size_t k = 0;
    // Four corners on the near face, then four on the far one. With a 90° field of view (t = 1)
    // and aspect 2, the face at d = 12.8 reaches 25.6 to each side and 12.8 up and down.
    for (const float d : {a, b}) {
      const math::Vec3 mid = math::scale(f, d);
      const math::Vec3 x = math::scale(right, d * t * aspect);
      const math::Vec3 y = math::scale(up, d * t);
      for (const float sx : {-1.0f, 1.0f}) {
        for (const float sy : {-1.0f, 1.0f}) {
          corners[k++] = math::add(mid, math::add(math::scale(x, sx), math::scale(y, sy)));
        }
      }
    }
    // The mean of the corners lies on the view axis midway between the faces. A sphere round it
    // keeps its radius, up to rounding, when the camera turns, so the texel size stays put as
    // well. For a near 0, b = 12.8, t = 1 and aspect 1, the centre is 6.4 ahead and r = √(12.8² +
    // 12.8² + 6.4²) = 19.2.
    math::Vec3 c{0, 0, 0};
    for (const auto& corner : corners) c = math::add(c, corner);
    c = math::scale(c, 1.0f / 8.0f);
    float r = 0;
    for (const auto& corner : corners) r = std::max(r, math::length(math::sub(corner, c)));
    r = std::max(r, kLeastRadius);
    // Standing r + 64 blocks up the light puts the sphere at depths 64 to 64 + 2r, the far end
    // being the projection's far plane. For r = 19.2 that is 64 to 102.4; casters nearer the sun
    // fall in the first 64.
    const math::Vec3 eye = math::sub(c, math::scale(n, r + kCasterReach));
    fit.matrices[i] =
        math::mul(orthographic(r, 2 * r + kCasterReach), look_to_from(eye, s, u, n));
    // The projection is 2r blocks wide over `side` texels: r = 19.2 at 1024 gives 0.0375 blocks
    // per texel.
    fit.texel[i] = 2 * r / side;
    a = b;
  }
  return fit;
}

// The texture entry names binding 1 as its sampler, so the two entries have to move together.
// Without a device the description alone becomes a layout object.
std::shared_ptr<gpu::BindGroupLayout> shadow_sample_layout(const Gpu& gpu) {
  gpu::BindGroupLayoutDesc desc{
      .label = "shadow-sample-layout",
      .entries = {{.binding = 0,
                   .type = gpu::BindingType::Texture,
                   .sampler_binding = 1,
                   .dimension = gpu::TextureDimension::D2Array},
                  {.binding = 1, .type = gpu::BindingType::Sampler}}};
  if (gpu.device == nullptr) return std::make_shared<gpu::BindGroupLayout>(std::move(desc));
  return gpu.device->create_bind_group_layout(std::move(desc));
}

// Has the same fallback without a device as `shadow_sample_layout`.
std::shared_ptr<gpu::BindGroupLayout> shadow_draw_layout(const Gpu& gpu) {
  gpu::BindGroupLayoutDesc desc{
      .label = "shadow-draw-layout",
      .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}};
  if (gpu.device == nullptr) return std::make_shared<gpu::BindGroupLayout>(std::move(desc));
  return gpu.device->create_bind_group_layout(std::move(desc));
}

// The order in `layouts` sets the group numbers, world 0 and cascades 1. Sprites share the cutout
// fragment entry but are built without `render_mode`.
ShadowedPipelines build_shadowed_pipelines(
    const Gpu& gpu, const gpu::ShaderModule& world_shader,
    const std::shared_ptr<gpu::BindGroupLayout>& world_layout,
    const std::shared_ptr<gpu::BindGroupLayout>& sample_layout, std::uint8_t render_mode,
    gpu::TextureFormat format) {
  const std::array<std::shared_ptr<gpu::BindGroupLayout>, 2> layouts{world_layout, sample_layout};
  return {.world = build_world_pipeline(gpu, world_shader, layouts, "fragment_shadowed",
                                        render_mode, format, false),
          .glass = build_world_pipeline(gpu, world_shader, layouts, "fragment_glass_shadowed",
                                        render_mode, format, true),
          .cutout = build_world_pipeline(gpu, world_shader, layouts, "fragment_cutout_shadowed",
                                         render_mode, format, false),
          .sprite = build_sprite_pipeline(gpu, world_shader, layouts, "fragment_cutout_shadowed",
                                          format)};
}

// Needs a live device and queue, unlike the layout functions. A size of 0 is raised to 1; at 1024
// the starting texel is 160 / 1024 = 0.15625.
Shadows::Shadows(const Gpu& gpu, std::uint32_t size) : size_(std::max(size, 1u)) {
  matrices_.fill(math::kIdentity);
  texel_.fill(kFirstSpan / float(size_));
  gpu::Device& device = *gpu.device;
  texture_ = device.create_texture({.label = "shadow-cascades",
                                    .dimension = gpu::TextureDimension::D2Array,
                                    .width = size_,
                                    .height = size_,
                                    .depth_or_layers = kCascades,
                                    .mip_levels = 1,
                                    .format = gpu::TextureFormat::Depth32Float,
                                    .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding});
  // One view over the whole array for sampling; drawing uses the single-layer views made at the
  // end.
  array_ = device.create_view(texture_, {.label = "shadow-array",
                                         .dimension = gpu::TextureDimension::D2Array});
  sample_layout_ = shadow_sample_layout(gpu);
  draw_layout_ = shadow_draw_layout(gpu);
  sampler_ = device.create_sampler({.label = "shadow-sampler",
                                    .address_u = gpu::AddressMode::ClampToEdge,
                                    .address_v = gpu::AddressMode::ClampToEdge,
                                    .address_w = gpu::AddressMode::ClampToEdge,
                                    .mag_filter = gpu::FilterMode::Linear,
                                    .min_filter = gpu::FilterMode::Linear,
                                    .mipmap_filter = gpu::FilterMode::Nearest,
                                    .compare = gpu::CompareFunction::LessEqual});
  for (std::size_t i = 0; i < kCascades; ++i) {
    uniforms_[i] = device.create_buffer({.label = "shadow-cascade-uniform",
                                         .size = kMatrixBytes,
                                         .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
    // The buffers hold the identity until the first fit. Later fits rewrite these same buffers, so
    // the bind groups made here never need replacing.
    gpu.queue->write_buffer(*uniforms_[i], 0,
                            {reinterpret_cast<const std::uint8_t*>(&matrices_[i]), kMatrixBytes});
    cascade_binds_[i] = device.create_bind_group({.label = "shadow-cascade-bind",
                                                  .layout = draw_layout_,
                                                  .entries = {{0, gpu::BufferBinding{uniforms_[i]}}}});
  }
  // When the shader is not among the built-in files the module gets empty source.
  shader_ = device.create_shader_module(
      "shadow.wgsl", std::string(shader_source("shadow.glsl").value_or(std::string_view{})));
  // No fragment entry and no colour targets: the pipeline writes depth alone.
  auto made = device.create_render_pipeline(
      {.label = "shadow",
       .layout = device.create_pipeline_layout("shadow-pipeline-layout", {draw_layout_}),
       .module = shader_,
       .vertex_entry = "vertex_main",
       .fragment_entry = "",
       .buffers = {packed_vertex_layout(), chunk_instance_layout()},
       .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::Back},
       .depth = shadow_depth_state(),
       .targets = {}});
  // After a failure `pipeline_` stays null, which `record_shadow_passes` checks before drawing
  // chunks.
  if (made) {
    pipeline_ = std::move(*made);
  } else {
    device.report("Device::create_render_pipeline", made.error());
  }
  sample_bind_ = device.create_bind_group(
      {.label = "shadow-sample-bind",
       .layout = sample_layout_,
       .entries = {{0, array_}, {1, sampler_}}});
  for (std::size_t i = 0; i < kCascades; ++i) {
    // A depth attachment takes one layer, so each cascade gets its own two-dimensional view.
    layers_[i] = device.create_view(texture_, {.label = "shadow-layer",
                                               .dimension = gpu::TextureDimension::D2,
                                               .base_layer = std::uint32_t(i),
                                               .layer_count = 1});
  }
}

bool Shadows::update(const Gpu& gpu, const Camera& camera, const math::Vec3& light_direction,
                     float aspect) {
  // Nothing is stored until the fit has succeeded, so matrices, texels and buffers change together
  // or not at all.
  const auto fit = fit_cascades(camera, light_direction, aspect, size_);
  if (!fit) return false;
  matrices_ = fit->matrices;
  texel_ = fit->texel;
  for (std::size_t i = 0; i < kCascades; ++i) {
    gpu.queue->write_buffer(*uniforms_[i], 0,
                            {reinterpret_cast<const std::uint8_t*>(&matrices_[i]), kMatrixBytes});
  }
  return true;
}

std::array<Frustum, kCascades> Shadows::volumes() const {
  // Written out for three cascades, so this list must change with `kCascades`. The volumes are
  // camera-relative, and boxes tested against them must be too.
  return {Frustum::from_matrix(matrices_[0]), Frustum::from_matrix(matrices_[1]),
          Frustum::from_matrix(matrices_[2])};
}

gpu::RenderPass Shadows::begin_pass(gpu::CommandEncoder& encoder, std::size_t i) const {
  return encoder.begin_render_pass({.label = "shadow-cascade",
                                    .colors = {},
                                    .depth = gpu::DepthAttachment{.view = layers_[i],
                                                                  .load = gpu::LoadOp::Clear,
                                                                  .clear = 1.0f,
                                                                  .store = gpu::StoreOp::Store}});
}

void record_shadow_passes(gpu::CommandEncoder& encoder, const Shadows& shadows,
                          const ChunkMeshes& chunks, const std::shared_ptr<gpu::Buffer>& instances,
                          std::span<const VisibilityEntry> casters,
                          std::span<const ChunkInstance> records, const CascadeCasters& more) {
  const auto& meshes = chunks.meshes();
  const auto volumes = shadows.volumes();
  for (std::size_t i = 0; i < kCascades; ++i) {
    // The pass is opened even without a pipeline or casters, so the layer is still cleared and
    // holds no shadows from an earlier frame.
    auto pass = shadows.begin_pass(encoder, i);
    if (shadows.pipeline() != nullptr) {
      pass.set_pipeline(shadows.pipeline());
      pass.set_bind_group(0, shadows.cascade_bind(i));
      chunks.bind_chunk_buffers(pass, instances);
      for (const auto& e : casters) {
        const auto it = meshes.find({e.chunk[0], e.chunk[1], e.chunk[2]});
        // Chunks with no mesh yet, or with nothing opaque in it, cast nothing here.
        if (it == meshes.end() || it->second.opaque_index_count == 0) continue;
        // A caster without a record has no known position and is drawn unculled. An offset of (32,
        // −8, 0) gives the box up to (48, 8, 16).
        if (e.instance < records.size()) {
          const math::Vec3& lo = records[e.instance].offset;
          const math::Vec3 hi{lo[0] + kChunkBlocks, lo[1] + kChunkBlocks, lo[2] + kChunkBlocks};
          if (!volumes[i].intersects_box(lo, hi)) continue;
        }
        pass.set_vertex_buffer(0, it->second.opaque);
        // The last argument is the first instance, which makes the single instance drawn read this
        // chunk's own record from `instances`.
        pass.draw_indexed(it->second.opaque_index_count, 1, 0, 0, e.instance);
      }
    }
    // `more` runs even when the chunk pipeline is missing. It must set its own pipeline and
    // bindings, since the chunk state is still bound.
    if (more) more(pass, i);
    pass.end();
  }
}

}  // namespace client::render
