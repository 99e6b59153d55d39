/*
 * Carries a drawn scene to the final picture through full-screen steps: fog, bloom threshold, two
 * blurs and a composite. Post::new_ builds the targets, the step pipelines and the world pipelines
 * that draw in the scene target's format. Each frame, write_all fills one uniform block per step
 * and record encodes the steps over the scene colour and depth, with the air draws between fog and
 * bloom. Sizes are fixed at construction, and fits tells whether the object still matches a size
 * and shadow quality. The free functions at the end are brightness and tone curves computed on the
 * processor.
 */
#include "client/render/post.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/render/depth.h"
#include "client/render/shaders.h"
#include "client/render/shadows.h"
#include "client/render/world_pipeline.h"

namespace client::render::graph {

namespace {

// Post::write uploads the struct as raw bytes, so this is both the buffer size and the copy
// length, and the field layout has to stay the one the shader reads.
constexpr std::uint64_t kBlockBytes = sizeof(Block);
// Taken by index in new_, so the order has to match the values of the step constants. A swap would
// only mislabel buffers, because step_inputs fills its entries by constant.
constexpr std::array<const char*, kUniforms> kUniformLabels{
    "post-threshold-uniforms", "post-blur-h-uniforms", "post-blur-v-uniforms",
    "post-composite-uniforms", "post-fog-uniforms"};

// Fills the fourth lane with a scalar, so that block_of can send values such as the fog distance
// without a field of their own.
Vec4 vec4_of(const Vec3& v, float w) {
  return {v[0], v[1], v[2], w};
}

// The four step pipelines share this layout, so each bind group has to supply all nine bindings,
// even where a step has no use for one. The numbers must agree with the entries pushed in
// Post::step.
std::shared_ptr<gpu::BindGroupLayout> post_layout(gpu::Device& device) {
  using gpu::BindingType;
  const auto texture = [](std::uint32_t binding, gpu::TextureDimension dimension) {
    return gpu::BindGroupLayoutEntry{.binding = binding,
                                     .type = BindingType::Texture,
                                     .sampler_binding = 2,
                                     .dimension = dimension};
  };
  return device.create_bind_group_layout(
      {.label = "post-bind-layout",
       .entries = {{.binding = 0, .type = BindingType::UniformBuffer},
                   texture(1, gpu::TextureDimension::D2),
                   {.binding = 2, .type = BindingType::Sampler},
                   texture(3, gpu::TextureDimension::D2),
                   texture(4, gpu::TextureDimension::D2),
                   texture(5, gpu::TextureDimension::D3),
                   {.binding = 6, .type = BindingType::StorageBuffer},
                   {.binding = 7, .type = BindingType::StorageBuffer},
                   {.binding = 8, .type = BindingType::StorageBuffer}}});
}

// A full-screen step's pipeline, or null with the failure handed to the error handler.
std::shared_ptr<gpu::RenderPipeline> post_pipeline(const Gpu& gpu,
                                                   const std::shared_ptr<gpu::PipelineLayout>& layout,
                                                   const std::shared_ptr<gpu::ShaderModule>& module,
                                                   const char* label, const char* fragment,
                                                   gpu::TextureFormat format) {
  // There are no vertex buffers, so vertex_main has only the vertex index from which to place the
  // three vertices that Post::step draws.
  auto made = gpu.device->create_render_pipeline({.label = label,
                                                  .layout = layout,
                                                  .module = module,
                                                  .vertex_entry = "vertex_main",
                                                  .fragment_entry = fragment,
                                                  .buffers = {},
                                                  .primitive = {},
                                                  .depth = std::nullopt,
                                                  .targets = {{.format = format}}});
  if (made) return *made;
  gpu.device->report("Device::create_render_pipeline", made.error());
  return nullptr;
}

}  // namespace

Target Target::new_(gpu::Device& device, const std::string& label, std::uint32_t width,
                    std::uint32_t height) {
  Target t;
  // An empty side is raised to 1, because a texture cannot have a zero extent.
  t.width = std::max(width, 1u);
  t.height = std::max(height, 1u);
  t.description = {.label = label,
                   .dimension = gpu::TextureDimension::D2,
                   .width = t.width,
                   .height = t.height,
                   .depth_or_layers = 1,
                   .mip_levels = 1,
                   .format = kPostFormat,
                   .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding};
  t.texture = device.create_texture(t.description);
  t.view = device.create_view(t.texture, {.label = label});
  // Counts 8 bytes a pixel: 1920 × 1080 gives 16,588,800. The width is widened first so that the
  // product is formed in 64 bits.
  t.bytes = std::uint64_t{t.width} * t.height * 8;
  return t;
}

// A step contributes only texel and params; the rest comes from the frame and is the same in each
// step's block. Scalars ride in w lanes: fog_far with the sky colour, the sun tint with the sun
// colour, fog_curve with the sun direction.
Block block_of(const FrameRecord& frame, std::array<float, 2> texel, std::array<float, 2> params) {
  // The order is that of place_fog's Record. The three parts have one type, so swapped names would
  // still compile and feed the shader the wrong vectors.
  const auto& [here, fog_frame, grid] = frame.fog;
  return Block{.inverse_view_projection = frame.inverse_view_projection,
               .sky = vec4_of(frame.sky_colour, frame.fog_far),
               .sun = vec4_of(frame.sun_colour, kSunFogTint),
               .sun_direction = vec4_of(frame.sun_direction, frame.fog_curve),
               .texel = texel,
               .params = params,
               .intensity = kBloomIntensity,
               .exposure = frame.grade.exposure,
               .graded = grade::neutral(frame.grade) ? 0.0f : 1.0f,
               .fog_up = frame.fog_up,
               .fog_here = here,
               .fog_frame = fog_frame,
               .fog_grid = grid,
               .cave_fog = vec4_of(frame.cave_fog, 0),
               .rainbow = frame.rainbow[0],
               .rainbow_bands = frame.rainbow[1],
               .rainbow_light = frame.rainbow[2],
               .stars = frame.stars,
               .disc = vec4_of(frame.disc, 0)};
}

// A shadow map size of 0 asks for no cascade, which makes new_ leave shadows_ null; any other size
// asks for one cascade of that size.
Request request_for(std::uint8_t shadow_quality, std::uint32_t width, std::uint32_t height,
                    std::uint8_t render_mode) {
  const std::uint32_t size = shadow_map_size(shadow_quality);
  return {.cascades = size != 0 ? 1u : 0u,
          .cascade_size = size,
          .width = width,
          .height = height,
          .render_mode = render_mode};
}

// Halves with integer division and never goes below 1: 1919 × 1 gives 959 × 1.
std::array<std::uint32_t, 2> bloom_size(std::uint32_t width, std::uint32_t height) {
  return {std::max(width / 2, 1u), std::max(height / 2, 1u)};
}

// The texel is one pixel of the texture a step reads, not of the one it writes. At 1920 × 1080 the
// threshold gets 1/1920 and 1/1080 although it writes at half size, and the blurs get 1/960 and
// 1/540.
std::array<StepInputs, kUniforms> step_inputs(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = std::max(width, 1u);
  const std::uint32_t h = std::max(height, 1u);
  const auto [bw, bh] = bloom_size(w, h);
  const std::array<float, 2> full{1.0f / float(w), 1.0f / float(h)};
  const std::array<float, 2> half{1.0f / float(bw), 1.0f / float(bh)};
  std::array<StepInputs, kUniforms> out{};
  out[kThreshold] = {full, {kCutoff, kKnee}};
  // Both blurs run the same pipeline, so params alone chooses the axis: across first, then down.
  out[kBlurH] = {half, {1, 0}};
  out[kBlurV] = {half, {0, 1}};
  out[kComposite] = {full, {0, 0}};
  out[kFog] = {full, {0, 0}};
  return out;
}

// Returns null without a device. A non-null result may still hold null pipelines: a step pipeline
// that fails is reported and left null, and the world pipelines stay unset when the world's shader
// or layout is missing.
std::unique_ptr<Post> Post::new_(const Gpu& gpu, const WorldResources& world,
                                 const Request& request) {
  if (gpu.device == nullptr) return nullptr;
  gpu::Device& device = *gpu.device;
  std::unique_ptr<Post> p(new Post());
  p->width_ = std::max(request.width, 1u);
  p->height_ = std::max(request.height, 1u);

  p->module_ = device.create_shader_module(
      "post.wgsl", std::string(shader_source("post.glsl").value_or(std::string_view{})));
  p->layout_ = post_layout(device);
  p->pipeline_layout_ = device.create_pipeline_layout("post-pipeline-layout", {p->layout_});
  // Stands in at binding 3 for the steps that have no bloom input, since the shared layout
  // requires a texture there.
  p->black_ = device.create_texture({.label = "post-black",
                                     .dimension = gpu::TextureDimension::D2,
                                     .width = 1,
                                     .height = 1,
                                     .format = kPostFormat,
                                     .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding});
  if (request.cascades != 0) p->shadows_ = std::make_unique<Shadows>(gpu, request.cascade_size);
  p->scene_ = Target::new_(device, "post-scene", p->width_, p->height_);
  p->fogged_ = Target::new_(device, "post-fogged", p->width_, p->height_);
  // Depth needs the binding usage besides the attachment one, because the steps sample it at
  // binding 4 after the scene has been drawn against it.
  const DepthTarget depth = make_depth_with(device, p->width_, p->height_,
                                            gpu::kTextureRenderAttachment | gpu::kTextureBinding);
  p->depth_ = depth.texture;
  p->depth_view_ = depth.view;
  const auto [bw, bh] = bloom_size(p->width_, p->height_);
  p->bloom_a_ = Target::new_(device, "post-bloom-a", bw, bh);
  p->bloom_b_ = Target::new_(device, "post-bloom-b", bw, bh);

  // Only the composite draws into the caller's target, so it alone takes the surface format. A
  // pipeline's format has to equal that of the view it draws into.
  const auto surface = gpu.surface_format.value_or(gpu::TextureFormat::Rgba8UnormSrgb);
  p->threshold_ = post_pipeline(gpu, p->pipeline_layout_, p->module_, "post-threshold",
                                "threshold_main", kPostFormat);
  p->blur_ = post_pipeline(gpu, p->pipeline_layout_, p->module_, "post-blur", "blur_main",
                           kPostFormat);
  p->fog_ = post_pipeline(gpu, p->pipeline_layout_, p->module_, "post-fog", "fog_main",
                          kPostFormat);
  p->composite_ = post_pipeline(gpu, p->pipeline_layout_, p->module_, "post-composite",
                                "finish_main", surface);
  // Separate buffers keep the two blurs apart, as they share a pipeline and are encoded into the
  // same command stream with different params.
  for (std::size_t i = 0; i < kUniforms; ++i) {
    p->uniforms_[i] = device.create_buffer({.label = kUniformLabels[i],
                                            .size = kBlockBytes,
                                            .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  }

  if (world.world_shader != nullptr && world.world_layout != nullptr) {
    const auto& shader = *world.world_shader;
    const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> plain{world.world_layout};
    const std::uint8_t mode = request.render_mode;
    // Shadowed pipelines also take the shadow map's layout, so the choice is fixed when they are
    // built. Turning shadows on or off therefore needs a new Post.
    if (p->shadows_ != nullptr) {
      auto shadowed = build_shadowed_pipelines(gpu, shader, world.world_layout,
                                               p->shadows_->sample_layout(), mode, kPostFormat);
      p->world_.world = std::move(shadowed.world);
      p->world_.glass = std::move(shadowed.glass);
      p->world_.cutout = std::move(shadowed.cutout);
      p->world_.sprite = std::move(shadowed.sprite);
    } else {
      p->world_.world = build_world_pipeline(gpu, shader, plain, "fragment_main", mode,
                                             kPostFormat, false);
      p->world_.glass = build_world_pipeline(gpu, shader, plain, "fragment_glass", mode,
                                             kPostFormat, true);
      p->world_.cutout = build_world_pipeline(gpu, shader, plain, "fragment_cutout", mode,
                                              kPostFormat, false);
      p->world_.sprite = build_sprite_pipeline(gpu, shader, plain, "fragment_cutout", kPostFormat);
    }
    // Water writes its depth here: the fog step fogs it at its own distance, and the sky's
    // paint and the air after the fog stop at its surface.
    p->world_.fluid = build_fluid_pipeline(gpu, shader, plain, kPostFormat, true);
  }
  // These builders are optional; an empty one leaves its pipeline unset.
  if (world.skinned) p->world_.skinned = world.skinned(gpu, kPostFormat);
  if (world.selection) p->world_.selection = world.selection(gpu, kPostFormat);

  p->grading_.emplace(gpu);
  p->black_view_ = device.create_view(p->black_, {.label = "post-black"});
  p->sampler_ = device.create_sampler({.label = "post-sampler",
                                       .address_u = gpu::AddressMode::ClampToEdge,
                                       .address_v = gpu::AddressMode::ClampToEdge,
                                       .address_w = gpu::AddressMode::ClampToEdge,
                                       .mag_filter = gpu::FilterMode::Linear,
                                       .min_filter = gpu::FilterMode::Linear,
                                       .mipmap_filter = gpu::FilterMode::Nearest});
  return p;
}

// Defaulted here, where shadows.h is included, so that destroying shadows_ sees the complete type.
Post::~Post() = default;

// Reports 0 for no shadows, the same convention request_for follows.
std::uint32_t Post::cascade_size() const {
  return shadows_ != nullptr ? shadows_->size() : 0;
}

bool Post::fits(std::uint32_t width, std::uint32_t height, std::uint8_t shadow_quality) const {
  return width == width_ && height == height_ && cascades_agree(cascade_size(), shadow_quality);
}

std::uint64_t Post::bytes() const {
  // At 1920 × 1080 the two full-size targets take 16,588,800 bytes each and the two bloom targets
  // 4,147,200 each, so 41,472,000 before shadows and the grading table.
  return scene_.bytes + fogged_.bytes + bloom_a_.bytes + bloom_b_.bytes +
         (shadows_ != nullptr ? shadows_->vram() : 0) + grade::kTableBytes;
}

void Post::write(const Gpu& gpu, std::uint32_t index, std::array<float, 2> texel,
                 std::array<float, 2> params, const FrameRecord& frame) const {
  const Block block = block_of(frame, texel, params);
  const auto& buffer = uniforms_.at(index);
  // A buffer that was not created is skipped, while an index outside the array throws from at().
  if (buffer == nullptr) return;
  gpu.queue->write_buffer(*buffer, 0,
                          {reinterpret_cast<const std::uint8_t*>(&block), kBlockBytes});
}

// Has to run before the commands from record are submitted, or the steps would use the previous
// frame's camera and fog.
void Post::write_all(const Gpu& gpu, const FrameRecord& frame) const {
  const auto inputs = step_inputs(width_, height_);
  for (std::uint32_t i = 0; i < kUniforms; ++i) write(gpu, i, inputs[i].texel, inputs[i].params, frame);
}

void Post::step(const Gpu& gpu, gpu::CommandEncoder& encoder, const Step& step) const {
  std::vector<gpu::BindGroupEntry> entries;
  entries.push_back({0, gpu::BufferBinding{uniforms_.at(step.uniform)}});
  entries.push_back({1, step.source});
  entries.push_back({2, sampler_});
  entries.push_back({3, step.bloom != nullptr ? step.bloom : black_view_});
  entries.push_back({4, depth_view_});
  entries.push_back({5, grading_->view()});
  entries.push_back({6, gpu::BufferBinding{step.fog_cells}});
  entries.push_back({7, gpu::BufferBinding{step.star_bins}});
  entries.push_back({8, gpu::BufferBinding{step.star_list}});
  // Made anew on each call, because the source, the bloom view and the fog and star buffers come
  // from the caller.
  auto group = gpu.device->create_bind_group(
      {.label = step.label, .layout = layout_, .entries = std::move(entries)});
  // Opening the pass is what clears the target, so it has to stay ahead of the pipeline test.
  // Returning earlier would leave old contents for the next step to read.
  auto pass = encoder.begin_render_pass(
      {.label = step.label,
       .colors = {{.view = step.target,
                   .load = gpu::LoadOp::Clear,
                   .clear = {0, 0, 0, 1},
                   .store = gpu::StoreOp::Store}}});
  if (step.pipeline == nullptr) return;  // a pipeline that failed to build: the target stays clear
  pass.set_pipeline(step.pipeline);
  pass.set_bind_group(0, group);
  pass.draw(3, 1);
}

void Post::record(const Gpu& gpu, gpu::CommandEncoder& encoder, const StepBuffers& buffers,
                  std::span<const AirAfterFog* const> air,
                  const std::shared_ptr<gpu::TextureView>& target) const {
  const auto run = [&](const char* label, std::uint32_t uniform,
                       const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                       const Target& source, const std::shared_ptr<gpu::TextureView>& into,
                       const std::shared_ptr<gpu::TextureView>& bloom) {
    step(gpu, encoder,
         {.label = label,
          .pipeline = pipeline,
          .source = source.view,
          .target = into,
          .fog_cells = buffers.fog_cells,
          .star_bins = buffers.star_bins,
          .star_list = buffers.star_list,
          .uniform = uniform,
          .bloom = bloom});
  };
  // Writes to a second target because a pass cannot sample the texture it draws into. From here on
  // fogged_ is the image, and scene_ is not read again.
  run("post-fog", kFog, fog_, scene_, fogged_.view, nullptr);
  // Saves opening a pass with nothing to draw. Null entries in air are allowed and skipped.
  const bool any_air = std::ranges::any_of(air, [](const AirAfterFog* a) {
    return a != nullptr && a->air_any();
  });
  if (any_air) {
    // Load keeps the fogged image beneath the new draws, and read-only depth lets the scene hide
    // them without being changed. Running before the threshold lets bright air draws feed the
    // bloom too.
    auto pass = encoder.begin_render_pass(
        {.label = kAirAfterFog,
         .colors = {{.view = fogged_.view, .load = gpu::LoadOp::Load, .store = gpu::StoreOp::Store}},
         .depth = gpu::DepthAttachment{.view = depth_view_,
                                       .load = gpu::LoadOp::Load,
                                       .store = gpu::StoreOp::Store,
                                       .read_only = true}});
    for (const AirAfterFog* a : air) {
      if (a != nullptr && a->air_any()) a->air_draw(pass);
    }
  }
  run("post-threshold", kThreshold, threshold_, fogged_, bloom_a_.view, nullptr);
  run("post-blur-h", kBlurH, blur_, bloom_a_, bloom_b_.view, nullptr);
  // Overwrites the threshold result in bloom_a_, which the first blur has already consumed. The
  // finished bloom is therefore in a, and the composite must read that one, not b.
  run("post-blur-v", kBlurV, blur_, bloom_b_, bloom_a_.view, nullptr);
  run("post-composite", kComposite, composite_, fogged_, target, bloom_a_.view);
}

// The weights add up to 1, so a grey keeps its own value: 0.5 in each channel gives 0.5.
float luma(const Vec3& c) {
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// Rises linearly from 0 at the cutoff to 1 at cutoff + knee. With cutoff 1 and knee 0.5, a luma of
// 1.25 gives 0.5. The floor on the knee prevents a division by zero and turns a zero knee into a
// nearly hard step.
float threshold_weight(const Vec3& c, float cutoff, float knee) {
  return std::clamp((luma(c) - cutoff) / std::max(knee, 0.0001f), 0.0f, 1.0f);
}

// Leaves values up to 0.8 alone and bends larger ones towards 1. Value and slope both match at
// 0.8, so no edge shows there; an input of 1 gives about 0.926.
float shoulder(float x) {
  return x <= 0.8f ? x : 0.8f + 0.2f * (1.0f - std::exp(-(x - 0.8f) / 0.2f));
}

Vec3 tonemap(const Vec3& c) {
  const Vec3 per{shoulder(c[0]), shoulder(c[1]), shoulder(c[2])};
  const float peak = std::max({c[0], c[1], c[2]});
  // With no channel above 0.8 the shoulder changed nothing, so per equals the input. Returning
  // here also keeps a black pixel from dividing by a zero peak.
  if (peak <= 0.8f) return per;
  const float scale = shoulder(peak) / peak;
  Vec3 out{};
  for (int i = 0; i < 3; ++i) {
    const float hue = c[i] * scale;
    out[i] = hue + (per[i] - hue) / 6.0f;
  }
  return out;
}

}  // namespace client::render::graph
