/*
 * Prepares and records the passes of the cloud deck: a shade map, an occupancy texture, the deck
 * itself and, at Low and Medium quality, a reduced target that is then resolved into the frame.
 * `prepare` comes first in a frame: it settles the cube sizes, the targets and the occupancy
 * squares, and writes the uniform block the passes share. The occupancy has to be recorded before
 * the deck that reads it, and `render_half` before `draw`, which resolves the reduced target
 * whenever one exists. A pass whose pipeline could not be built is skipped.
 */
#include "client/render/cloud_deck.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "client/math.h"
#include "client/render/shaders.h"

namespace client::render::clouds {

namespace {

constexpr std::uint64_t kDeckBlockBytes = sizeof(Block);
// Side of the two map textures; `set_map` and `prepare` both clamp the map's size to it.
constexpr std::uint32_t kMapSide = 16;
constexpr std::uint32_t kShadeTexels = 256;
constexpr float kShadeSide = 4096;
// 4096 / 256 = 16 world units a texel, which is also the step the shade map's corner moves by.
constexpr float kShadeTexel = kShadeSide / kShadeTexels;
constexpr float kShadeStrength = 0.85f;
// Keeps the pixel angle above zero when a frame passes 0 or less.
constexpr float kMinPixelAngle = 1e-6f;

// The span points into `block`, so the block must outlive it. The bytes go out as they lie in
// memory, which makes the field order and padding of `Block` part of what the shader reads.
std::span<const std::uint8_t> deck_bytes(const Block& block) {
  return {reinterpret_cast<const std::uint8_t*>(&block), sizeof(Block)};
}

// The highest byte of `list` as a share; an empty list gives 0.
float deck_highest(const std::vector<std::uint8_t>& list) {
  if (list.empty()) return 0;
  return float(*std::max_element(list.begin(), list.end())) / 255.0f;
}

// A failed build is reported to the device and gives null, so the users of a pipeline test it
// before recording.
std::shared_ptr<gpu::RenderPipeline> deck_pipeline(const Gpu& gpu, gpu::RenderPipelineDesc desc) {
  auto made = gpu.device->create_render_pipeline(std::move(desc));
  if (made) return *made;
  gpu.device->report("Device::create_render_pipeline", made.error());
  return nullptr;
}

}  // namespace

// Better quality means smaller cubes and a smaller divisor, but not a longer reach: Medium goes to
// 4000 and High to 3000, with twice the detail reach.
Factors factors_of(Quality quality) {
  switch (quality) {
    case Quality::Off:
      return {.cube = 2, .reach = 0, .detail_reach = 0, .divisor = 1};
    case Quality::Low:
      return {.cube = 2, .reach = 3000, .detail_reach = 0, .divisor = 4};
    case Quality::Medium:
      return {.cube = 1, .reach = 4000, .detail_reach = 600, .divisor = 2};
    case Quality::High:
      return {.cube = 0.5f, .reach = 3000, .detail_reach = 1200, .divisor = 1};
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Written as `!(cell > 0)`, the test also turns away a cell that is not a number.
Cubes cubes_of(const std::optional<orrvik_core::atmosphere::CloudLayer>& layer, Quality quality) {
  if (!layer || quality == Quality::Off || !(layer->cell > 0)) return {};
  const float large = std::max(layer->cell * factors_of(quality).cube, 1.0f);
  // A cell of 12 with detail 4 gives cubes of 12 and 3 at Medium, 24 and 6 at Low, and 6 and 1.5
  // at High. A detail below 1 counts as 1, so there is no division by zero, and the floors of 1
  // and 0.5 keep tiny cells from giving ever smaller cubes.
  return {.large = large, .small = std::max(large / float(std::max<int>(layer->detail, 1)), 0.5f)};
}

// Creates the resources that do not depend on the frame's size; the reduced target waits for
// `prepare`. The order matters: bind groups need the layouts, buffers and views made before them,
// and pipelines need the module and the layouts.
GpuPass::GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format)
    : gpu_(std::move(gpu)), stars_(gpu_) {
  occupancy_ = cloud_occupancy::texture(gpu_.device.get(), cloud_occupancy::kInitialSide,
                                        cloud_occupancy::kInitialSide);
  // Without a device the GPU objects below are not created, yet `prepare` can still run and fill
  // its block, as it tests for the queue and the uniform buffer before writing.
  if (gpu_.device == nullptr) return;
  gpu::Device& device = *gpu_.device;
  module_ = device.create_shader_module(
      "clouds.wgsl", std::string(shader_source("clouds.glsl").value_or(std::string_view{})));
  uniforms_ = device.create_buffer({.label = "cloud-uniforms",
                                    .size = kDeckBlockBytes,
                                    .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  // A map cell has five shares: four ride in this texture's channels, and the fifth needs the
  // single-channel texture after it.
  map_cells_ = device.create_texture({.label = "cloud-map-cells",
                                      .width = kMapSide,
                                      .height = kMapSide,
                                      .format = gpu::TextureFormat::Rgba8Unorm});
  map_storm_ = device.create_texture({.label = "cloud-map-storm",
                                      .width = kMapSide,
                                      .height = kMapSide,
                                      .format = gpu::TextureFormat::R8Unorm});
  map_cells_view_ = device.create_view(map_cells_);
  map_storm_view_ = device.create_view(map_storm_);
  const gpu::SamplerDesc linear{.label = "cloud-map-sampler",
                                .mag_filter = gpu::FilterMode::Linear,
                                .min_filter = gpu::FilterMode::Linear,
                                .mipmap_filter = gpu::FilterMode::Nearest};
  // Linear filtering blends neighbouring map cells, so the weather changes gradually across the
  // map instead of in steps.
  map_sampler_ = device.create_sampler(linear);
  // The GL layer samples every texture through a sampler of its group: the reduced deck is
  // read texel by texel, through this one.
  nearest_sampler_ = device.create_sampler({.label = "clouds-nearest"});
  shade_texture_ = device.create_texture(
      {.label = "cloud-shade",
       .width = kShadeTexels,
       .height = kShadeTexels,
       .format = gpu::TextureFormat::R8Unorm,
       .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding});
  shade_view_ = device.create_view(shade_texture_);
  gpu::SamplerDesc shade_sampling = linear;
  shade_sampling.label = "cloud-shade";
  shade_sampler_ = device.create_sampler(shade_sampling);

  using gpu::BindingType;
  std::vector<gpu::BindGroupLayoutEntry> entries{
      {.binding = 0, .type = BindingType::UniformBuffer},
      {.binding = 3, .type = BindingType::StorageBuffer},
      {.binding = 4, .type = BindingType::StorageBuffer},
      {.binding = 5, .type = BindingType::Texture, .sampler_binding = 7},
      {.binding = 6, .type = BindingType::Texture, .sampler_binding = 7},
      {.binding = 7, .type = BindingType::Sampler}};
  // This layout is for the occupancy and shade passes. It has no binding 8, because the occupancy
  // pass draws into that very texture and a pass must not sample its own target. The entry is
  // added afterwards, for the deck's layout alone.
  layout_ = device.create_bind_group_layout({.label = "cloud-bind-layout", .entries = entries});
  // The occupancy is read texel by texel, so the map's sampler serves it.
  entries.push_back({.binding = 8, .type = BindingType::Texture, .sampler_binding = 7});
  deck_layout_ =
      device.create_bind_group_layout({.label = "cloud-deck-bind-layout", .entries = entries});
  // Bindings 1 and 2 take the colour and depth of the reduced deck. The depth is needed because
  // the resolve pipelines write depth as well.
  resolve_layout_ = device.create_bind_group_layout(
      {.label = "clouds-resolve-layout",
       .entries = {{.binding = 0, .type = BindingType::UniformBuffer},
                   {.binding = 1, .type = BindingType::Texture, .sampler_binding = 5},
                   {.binding = 2, .type = BindingType::Texture, .sampler_binding = 5},
                   {.binding = 3, .type = BindingType::StorageBuffer},
                   {.binding = 4, .type = BindingType::StorageBuffer},
                   {.binding = 5, .type = BindingType::Sampler}}});
  // Shared by the shade and occupancy passes. It holds no occupancy view, so it need not be
  // rebuilt when that texture grows.
  group_ = device.create_bind_group({.label = "clouds",
                                     .layout = layout_,
                                     .entries = {{0, gpu::BufferBinding{uniforms_}},
                                                 {3, gpu::BufferBinding{stars_.bins()}},
                                                 {4, gpu::BufferBinding{stars_.list()}},
                                                 {5, map_cells_view_},
                                                 {6, map_storm_view_},
                                                 {7, map_sampler_}}});
  rebuild_deck_group();

  const auto layout_of = [&](std::string label, const std::shared_ptr<gpu::BindGroupLayout>& l) {
    return device.create_pipeline_layout(std::move(label), {l});
  };
  const auto cloud_layout = layout_of("cloud-pipeline-layout", deck_layout_);
  const auto resolve_layout = layout_of("clouds-resolve-pipeline-layout", resolve_layout_);
  occupancy_pipeline_ = deck_pipeline(
      gpu_, {.label = "cloud-occupancy",
             .layout = layout_of("cloud-occupancy-pipeline-layout", layout_),
             .module = module_,
             .vertex_entry = "occupancy_vertex",
             .fragment_entry = "occupancy_main",
             .targets = {{.format = gpu::TextureFormat::Rgba32Float}}});
  shade_pipeline_ = deck_pipeline(gpu_, {.label = "cloud-shade",
                                         .layout = layout_of("cloud-shade-pipeline-layout", layout_),
                                         .module = module_,
                                         .vertex_entry = "vertex_main",
                                         .fragment_entry = "shadow_main",
                                         .targets = {{.format = gpu::TextureFormat::R8Unorm}}});
  // With no surface format given, variant 0 is still built, for this default.
  const gpu::TextureFormat surface =
      surface_format.value_or(gpu::TextureFormat::Rgba8UnormSrgb);
  // The deck and resolve pipelines both test and write depth, so a pass they are drawn in needs a
  // Depth32Float attachment.
  const gpu::DepthState depth{.format = gpu::TextureFormat::Depth32Float,
                              .write = true,
                              .compare = gpu::CompareFunction::LessEqual};
  // Variant 0 is for the surface, variant 1 for a Rgba16Float target; `draw` picks by its flag,
  // and `render_half` uses variant 1 because the reduced colour texture has that format. The mask
  // 0x7 lets red, green and blue through and holds back alpha.
  for (std::size_t variant = 0; variant < 2; ++variant) {
    // The surface never takes the deck's mark; the float target keeps it for the post chain.
    const gpu::ColorTarget target =
        variant == 0 ? gpu::ColorTarget{.format = surface, .write_mask = 0x7}
                     : gpu::ColorTarget{.format = gpu::TextureFormat::Rgba16Float};
    pipeline_[variant] = deck_pipeline(gpu_, {.label = "clouds",
                                              .layout = cloud_layout,
                                              .module = module_,
                                              .vertex_entry = "vertex_main",
                                              .fragment_entry = "fragment_main",
                                              .depth = depth,
                                              .targets = {target}});
    resolve_pipeline_[variant] = deck_pipeline(gpu_, {.label = "clouds-resolve",
                                                      .layout = resolve_layout,
                                                      .module = module_,
                                                      .vertex_entry = "vertex_main",
                                                      .fragment_entry = "resolve_main",
                                                      .depth = depth,
                                                      .targets = {target}});
  }
}

// A bind group keeps the view it was made with, so this must run again each time `occupancy_` is
// replaced; otherwise the deck would go on reading the old texture.
void GpuPass::rebuild_deck_group() {
  if (gpu_.device == nullptr || deck_layout_ == nullptr) return;
  deck_group_ = gpu_.device->create_bind_group({.label = "clouds-deck",
                                                .layout = deck_layout_,
                                                .entries = {{0, gpu::BufferBinding{uniforms_}},
                                                            {3, gpu::BufferBinding{stars_.bins()}},
                                                            {4, gpu::BufferBinding{stars_.list()}},
                                                            {5, map_cells_view_},
                                                            {6, map_storm_view_},
                                                            {7, map_sampler_},
                                                            {8, occupancy_.view}}});
}

void GpuPass::set_catalog(const Gpu& /*gpu*/, std::uint64_t seed) { stars_.set_catalog(seed); }

// Maps are compared by pointer, so a map changed in place is not uploaded again; a new one must be
// passed.
void GpuPass::set_map(const Gpu& gpu,
                      std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map) {
  if (map == map_) return;
  map_ = std::move(map);
  // The map is stored before this test, as `prepare` reads its highest shares even without a
  // device. A null map leaves the textures as they were, and `prepare` then sends zeros for its
  // placement.
  if (map_ == nullptr || gpu.device == nullptr || map_cells_ == nullptr) return;
  // A size of 0 still uploads one texel. `prepare` clamps in the same way, so the side it tells
  // the shader is the side written here.
  const std::uint32_t n = std::clamp<std::uint32_t>(map_->size, 1, kMapSide);
  // A list shorter than the map reads as 0 past its end.
  const auto byte = [](const std::vector<std::uint8_t>& list, std::size_t i) -> std::uint8_t {
    return i < list.size() ? list[i] : 0;
  };
  std::vector<std::uint8_t> cells(std::size_t{n} * n * 4);
  std::vector<std::uint8_t> storm(std::size_t{n} * n);
  for (std::size_t i = 0; i < std::size_t{n} * n; ++i) {
    // The texel for i = 5 fills bytes 20 to 23 here and byte 5 of `storm`.
    cells[4 * i] = byte(map_->cover, i);
    cells[4 * i + 1] = byte(map_->darkness, i);
    cells[4 * i + 2] = byte(map_->stratocumulus, i);
    cells[4 * i + 3] = byte(map_->altocumulus, i);
    storm[i] = byte(map_->cumulonimbus, i);
  }
  // Only the n × n corner of the 16 × 16 textures is written. The last argument is the length of a
  // row in bytes: four a texel here, one for the storm texture.
  gpu.queue->write_texture(*map_cells_, 0, {}, {n, n, 1}, cells, n * 4);
  gpu.queue->write_texture(*map_storm_, 0, {}, {n, n, 1}, storm, n);
}

std::optional<std::array<std::uint32_t, 2>> GpuPass::half_size() const { return half_size_; }

// Makes the reduced colour and depth textures together with the bind group that reads them, and
// keeps them for as long as the size stays the same.
void GpuPass::fit_half_target(std::array<std::uint32_t, 2> size) {
  // The wanted size is recorded even when there is no device to make the target.
  half_size_ = size;
  if (half_ && half_->size == size) return;
  // The old target is let go before the new one is made, so this class does not hold both at once.
  // Without a device `half_` stays empty.
  half_.reset();
  if (gpu_.device == nullptr) return;
  gpu::Device& device = *gpu_.device;
  HalfTarget h;
  h.size = size;
  h.colour = device.create_texture({.label = "clouds-half-colour",
                                    .width = size[0],
                                    .height = size[1],
                                    .format = gpu::TextureFormat::Rgba16Float,
                                    .usage = gpu::kTextureRenderAttachment |
                                             gpu::kTextureBinding});
  h.depth = device.create_texture({.label = "clouds-half-depth",
                                   .width = size[0],
                                   .height = size[1],
                                   .format = gpu::TextureFormat::Depth32Float,
                                   .usage = gpu::kTextureRenderAttachment |
                                            gpu::kTextureBinding});
  h.colour_view = device.create_view(h.colour);
  h.depth_view = device.create_view(h.depth);
  // The group refers to the two new views, so it has to be made anew with them.
  h.group = device.create_bind_group({.label = "clouds-resolve",
                                      .layout = resolve_layout_,
                                      .entries = {{0, gpu::BufferBinding{uniforms_}},
                                                  {1, h.colour_view},
                                                  {2, h.depth_view},
                                                  {3, gpu::BufferBinding{stars_.bins()}},
                                                  {4, gpu::BufferBinding{stars_.list()}},
                                                  {5, nearest_sampler_}}});
  // Assigned last, so `half_` is either empty or complete.
  half_ = std::move(h);
}

// The steps build on each other: the divisor of step 2 sets the pixel angle of step 5, which sizes
// the occupancy squares of step 6, and the block of step 8 takes all of it. The occupancy texture
// may be replaced here, so no pass of this frame may be recorded earlier.
void GpuPass::prepare(const Gpu& gpu, const FrameInputs& in) {
  using orrvik_core::atmosphere::CloudLayer;
  // 1. The layer (when drawn at all) or the defaults; the state or zeros.
  const bool drawn = layer.has_value() && quality != Quality::Off;
  // Neutral values for a frame without a deck, so the block below is filled the same way in both
  // cases.
  const CloudLayer plain{.base = 0,
                         .thickness = 0,
                         .cell = 0,
                         .detail = 1,
                         .frequency = 1,
                         .octaves = 1,
                         .towers = 0,
                         .drift_x = 0,
                         .drift_z = 0,
                         .evolve = 0,
                         .colour = {1, 1, 1},
                         .shade = {0.5f, 0.5f, 0.5f}};
  const CloudLayer& l = drawn ? *layer : plain;
  const orrvik_core::atmosphere::Clouds s = state.value_or(orrvik_core::atmosphere::Clouds{});
  const Factors f = factors_of(quality);

  // 2. Cube sizes and the reduced target.
  cubes_ = drawn ? cubes_of(layer, quality) : Cubes{};
  // May be false even with a layer and a quality set, as a cell size not above 0 gives no cubes.
  const bool deck = cubes_.large > 0;
  float divisor = 1;
  float stars_here = 1;
  // The other cases let go of the reduced target, and its absence is what makes `draw` render the
  // deck directly.
  if (deck && (quality == Quality::Low || quality == Quality::Medium)) {
    divisor = float(f.divisor);
    stars_here = 0;
    if (in.width > 0 && in.height > 0) {
      const auto part = [&](std::uint32_t v) {
        // Rounds up, so the last pixels of the frame are covered too: a width of 1921 with divisor
        // 4 gives 1924 / 4 = 481.
        return std::max<std::uint32_t>((v + f.divisor - 1) / f.divisor, 1);
      };
      fit_half_target({part(in.width), part(in.height)});
    } else {
      // A frame without area, as a minimised window may have, gets no target.
      half_.reset();
      half_size_.reset();
    }
  } else {
    half_.reset();
    half_size_.reset();
  }

  // 3. The deck floor.
  const float floor_y = s.base.value_or(l.base);

  // 4. The shade map over the camera, and what the world pass reads of it.
  const double corner_x = std::floor((in.camera[0] - kShadeSide / 2) / kShadeTexel) * kShadeTexel;
  // Both corners snap down to whole texels, so the map stays put while the camera moves within one
  // and its shade does not crawl. A camera at 1000 gives (1000 − 2048) / 16 = −65.5, floored to
  // −66, so the corner is at −1056.
  const double corner_z = std::floor((in.camera[2] - kShadeSide / 2) / kShadeTexel) * kShadeTexel;
  // The placement is relative to the camera and subtracted in double before it becomes float,
  // which keeps it exact enough far from the world's origin.
  shade_.placement = {float(corner_x - in.camera[0]), float(corner_z - in.camera[2]),
                      1.0f / kShadeSide, float(double(floor_y) - in.camera[1])};
  // Strength 0 also makes `render_shadow` skip its pass, so the texture then keeps its older
  // contents.
  shade_.strength = deck && in.lighting != 0 ? kShadeStrength : 0.0f;

  // 5. Radians per pixel.
  const float frame_pixel = std::max(in.pixel_angle, kMinPixelAngle);
  // A pixel of the reduced target spans `divisor` frame pixels: an angle of 0.001 becomes 0.004 at
  // Low.
  const float marched_pixel = divisor * frame_pixel;

  // 6. The occupancy squares, growing the texture when they do not fit.
  Vec4 occupancy{};
  // Cleared first, so a frame without a deck does not go on with the squares of the frame before.
  placement_ = {};
  if (deck) {
    placement_ = cloud_occupancy::place(f.reach, cubes_.large, marched_pixel);
    std::array<std::uint32_t, 2> size{};
    if (cloud_occupancy::needs_growth(occupancy_, placement_, size)) {
      // A texture of a new size has a new view, so the deck's group must follow at once.
      occupancy_ = cloud_occupancy::texture(gpu_.device.get(), size[0], size[1]);
      rebuild_deck_group();
    }
    // The first two values are the camera's cube column. Floor, unlike a cast, also rounds down
    // below zero: x = −5 with cubes of 12 is column −1, not 0.
    occupancy = {float(std::floor(in.camera[0] / cubes_.large)),
                 float(std::floor(in.camera[2] / cubes_.large)), float(placement_.side),
                 float(placement_.max_side)};
  }

  // 7. The map's highest shares.
  Vec4 map{};
  // These are upper bounds over the whole map: with a cover of 0.3 and a highest map byte of 204,
  // which is 0.8, the result is 0.8. Without a map the state's own values stand.
  float cover_max = s.cover;
  Vec3 reach{s.stratocumulus, s.altocumulus, s.cumulonimbus};
  if (map_ != nullptr) {
    cover_max = std::max(cover_max, deck_highest(map_->cover));
    reach = {std::max(reach[0], deck_highest(map_->stratocumulus)),
             std::max(reach[1], deck_highest(map_->altocumulus)),
             std::max(reach[2], deck_highest(map_->cumulonimbus))};
    map = {map_->origin_x, map_->origin_z, map_->cell,
           float(std::clamp<int>(map_->size, 1, int(kMapSide)))};
  }

  // 8. The block.
  Block& b = block_;
  b.view_projection = in.view_projection;
  // A matrix that cannot be inverted falls back to the identity, so the block still holds defined
  // numbers.
  b.inverse_view_projection = math::inverse(in.view_projection).value_or(math::kIdentity);
  b.camera = {float(in.camera[0]), float(in.camera[1]), float(in.camera[2]), float(seconds)};
  // Both angles are passed on: the first is for a pixel of the target the deck is drawn into, the
  // second for a pixel of the full frame. They are equal when the divisor is 1.
  b.view = {marched_pixel, frame_pixel, ask_every_cell ? 1.0f : 0.0f, 0};
  b.sun_direction = {in.sun_direction[0], in.sun_direction[1], in.sun_direction[2], floor_y};
  b.sun = {in.sun_colour[0], in.sun_colour[1], in.sun_colour[2], l.thickness};
  b.sky = {in.sky_colour[0], in.sky_colour[1], in.sky_colour[2], in.fog_far};
  b.colour = {l.colour[0], l.colour[1], l.colour[2], cubes_.large};
  b.shade = {l.shade[0], l.shade[1], l.shade[2], deck ? cubes_.small : 0.0f};
  b.weather = {s.cover, s.darkness, l.frequency, l.towers};
  b.motion = {l.drift_x, l.drift_z, l.evolve, float(seed)};
  // At least one octave is passed, and a lighting setting above 2 counts as 2.
  b.quality = {f.reach, f.detail_reach, float(std::max<int>(l.octaves, 1)),
               float(std::min<int>(in.lighting, 2))};
  b.genera = {s.stratocumulus, s.altocumulus, s.cumulonimbus, cover_max};
  b.genera_reach = {reach[0], reach[1], reach[2], 0};
  b.shadow = {float(corner_x), float(corner_z), kShadeSide, 0};
  b.map = map;
  // The last value is 0 when quality calls for the reduced deck and 1 otherwise, so the shader can
  // tell the two ways of drawing apart.
  b.stars = {in.stars, in.turn[0], in.turn[1], stars_here};
  b.occupancy = occupancy;
  b.rainbow = in.rainbow[0];
  b.rainbow_bands = in.rainbow[1];
  b.rainbow_light = in.rainbow[2];
  b.disc = {in.disc_colour[0], in.disc_colour[1], in.disc_colour[2], 0};
  // The whole block is rewritten at offset 0, so no field keeps a value from an earlier frame.
  if (gpu.queue != nullptr && uniforms_ != nullptr) {
    gpu.queue->write_buffer(*uniforms_, 0, deck_bytes(b));
  }
  // Opens the occupancy, reduced and final passes, which record nothing before the first
  // `prepare`.
  prepared_ = true;
}

// Redraws the shade map with three vertices, but only while the strength from `prepare` is above
// 0.
void GpuPass::render_shadow(gpu::CommandEncoder& encoder) {
  if (!(shade_.strength > 0) || shade_pipeline_ == nullptr) return;
  auto pass = encoder.begin_render_pass(
      {.label = "cloud-shade", .colors = {{.view = shade_view_, .clear = {0, 0, 0, 1}}}});
  pass.set_pipeline(shade_pipeline_);
  pass.set_bind_group(0, group_);
  pass.draw(3);
}

// Fills the occupancy texture, one square viewport a level, side by side along the top edge. A
// frame without squares records nothing.
void GpuPass::render_occupancy(gpu::CommandEncoder& encoder) {
  if (!prepared_ || placement_.side == 0 || occupancy_pipeline_ == nullptr) return;
  // The texture is loaded, not cleared, because each draw touches only its own viewport and the
  // rest has to survive.
  auto pass = encoder.begin_render_pass(
      {.label = "cloud-occupancy",
       .colors = {{.view = occupancy_.view, .load = gpu::LoadOp::Load}}});
  pass.set_pipeline(occupancy_pipeline_);
  pass.set_bind_group(0, group_);
  // GL hands the shader no first instance, so the level rides on the first vertex: the
  // vertices of level k are 3k..3k + 2, and 18..20 the camera's texel.
  for (std::uint32_t k = 0; k < cloud_occupancy::kLevels; ++k) {
    const float side = float(placement_.sides[k]);
    // The viewport confines the three vertices to the square of level k; level 2, for example,
    // draws vertices 6 to 8.
    pass.set_viewport(float(placement_.columns[k]), 0, side, side, 0, 1);
    pass.draw(3, 1, 3 * k, 0);
  }
  // The camera's texel is a viewport of one pixel at the corner. It is drawn after the levels, so
  // none of them can overwrite it.
  pass.set_viewport(0, 0, 1, 1, 0, 1);
  pass.draw(3, 1, 3 * cloud_occupancy::kLevels, 0);
}

// Draws the deck into the reduced target, with depth cleared to 1, the farthest value, so the
// world does not hide anything here. The depth is stored because the resolve step reads it.
void GpuPass::render_half(gpu::CommandEncoder& encoder) {
  if (!half_ || !prepared_ || pipeline_[1] == nullptr) return;
  auto pass = encoder.begin_render_pass(
      {.label = "clouds-half",
       .colors = {{.view = half_->colour_view, .clear = {0, 0, 0, 1}}},
       .depth = gpu::DepthAttachment{.view = half_->depth_view,
                                     .load = gpu::LoadOp::Clear,
                                     .clear = 1.0f,
                                     .store = gpu::StoreOp::Store}});
  pass.set_pipeline(pipeline_[1]);
  // The deck's own group is needed here, as it is the one that carries the occupancy.
  pass.set_bind_group(0, deck_group_);
  pass.draw(3);
}

// Draws into the caller's pass, so `float_target` must match the format of its colour target. With
// a reduced target the resolve pipeline brings in the result of `render_half`; without one the
// deck is drawn here at full size.
void GpuPass::draw(gpu::RenderPass& pass, bool float_target) const {
  if (!prepared_) return;
  const std::size_t variant = float_target ? 1 : 0;
  if (half_) {
    if (resolve_pipeline_[variant] == nullptr) return;
    pass.set_pipeline(resolve_pipeline_[variant]);
    pass.set_bind_group(0, half_->group);
  } else {
    if (pipeline_[variant] == nullptr) return;
    pass.set_pipeline(pipeline_[variant]);
    pass.set_bind_group(0, deck_group_);
  }
  pass.draw(3);
}

}  // namespace client::render::clouds
