#include "client/render/gpu_renderer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/render/rainbow.h"
#include "client/render/world_pipeline.h"
#include "client/texture/atlas.h"
#include "core/model/model.h"

namespace client::render {

namespace {

constexpr std::uint64_t kInstanceBytes = sizeof(ChunkInstance);
constexpr std::uint64_t kGlobalsBytes = sizeof(Globals);
// Sets of switches whose pipelines are kept; past that the kept ones go and are built again
// as they are met.
constexpr std::size_t kFixedWorldSets = 8;

// The frame's rows for the sky's pixel angle: a frame taller than any screen counts as an
// ordinary one.
float frame_rows(std::uint32_t height) {
  constexpr std::uint32_t kTallest = 65536;
  constexpr float kOrdinaryHeight = 1080;
  return height >= kTallest ? kOrdinaryHeight : float(height);
}

}  // namespace

std::array<float, 3> clear_colour(const place_fog::Record& record) {
  const auto& [here, frame, grid] = record;
  if (!(grid[1] > 0.5f)) return kClearColour;
  const place_fog::Sample at{.colour = {here[0], here[1], here[2]},
                             .density = here[3],
                             .top = frame[2],
                             .bottom = grid[3]};
  const auto [a, r, g, b] = place_fog::amount(at, at, frame[3], frame[3], kSkyReach);
  const float daylight = grid[2];
  const std::array<float, 3> fog{r * daylight, g * daylight, b * daylight};
  std::array<float, 3> out{};
  for (int i = 0; i < 3; ++i) out[i] = kClearColour[i] + a * (fog[i] - kClearColour[i]);
  return out;
}

FrameScene scene_of(const Look& look, const Flickering& flickering, std::uint8_t render_mode) {
  FrameScene s;
  s.animation_seconds = look.clock;
  s.sun_colour = {look.sky.sun_colour[0], look.sky.sun_colour[1], look.sky.sun_colour[2], 1};
  s.sun_intensity = look.sky.intensity;
  s.light_floor = look.sky.light_floor;
  s.sun_disc_strength = std::clamp(look.sky.sun_level, 0.0f, 1.0f);
  s.sun_direction = look.sky.light_direction;
  s.sun_travel = look.sky.sun_direction;
  s.rainbow = look.sky.rainbow;
  s.star_visibility = look.sky.stars;
  s.day_turn = look.sky.star_turn;
  // The fog takes the colour the session chose for it: the sky's, or a fluid's from inside.
  s.sky_colour = look.fog_colour;
  s.cave_fog = look.cave_fog_colour;
  s.fog_curve = look.fog;
  s.fog_far = look.fog_horizontal;
  s.fog_up = look.fog_vertical;
  s.grade = look.sky.grade;
  const std::size_t n = std::min(flickering.count, Flickering::kSlots);
  for (std::size_t i = 0; i < n; ++i) {
    const FlickerSource& f = flickering.slots[i];
    s.flickers[2 * i] = {f.position[0], f.position[1], f.position[2], f.radius};
    s.flickers[2 * i + 1] = {f.depth, f.rate, f.phase, 0};
  }
  s.flicker_count = static_cast<std::uint32_t>(n);
  s.render_mode = render_mode;
  s.lighting_mode = look.lighting_mode;
  s.shadow_quality = look.shadow_quality;
  return s;
}

GpuRenderer::GpuRenderer(Gpu gpu, std::uint8_t render_mode, std::uint32_t width,
                         std::uint32_t height)
    : gpu_(std::move(gpu)), render_mode_(render_mode) {
  // The scene values until the session writes its own: full sun from above at a slant, no
  // distance fog.
  constexpr float kFar = std::numeric_limits<float>::max();
  look.sky.sun_colour = {1, 1, 1};
  look.sky.intensity = 1.0f;
  look.sky.light_floor = 0;
  look.sky.sun_level = 1.0f;
  look.sky.light_direction = {0, -0.9701425f, 0.2425356f};
  look.sky.sun_direction = {0, -0.9701425f, 0.2425356f};
  look.sky.stars = 0;
  look.sky.star_turn = {1, 0};
  look.sky.rainbow = 0;
  look.fog_colour = kClearColour;
  look.cave_fog_colour = {0.05f, 0.05f, 0.06f};
  look.fog = 2.0f;
  look.fog_horizontal = kFar;
  look.fog_vertical = kFar;
  look.lighting_mode = kLightingClassic;
  look.shadow_quality = 2;

  gpu::Device& device = *gpu_.device;
  // 1-3: the world shader, its bind group layout and the format drawn into.
  world_shader_ = world_shader(gpu_);
  world_layout_ = world_bind_layout(gpu_);
  format_ = gpu_.surface_format.value_or(gpu::TextureFormat::Rgba8UnormSrgb);
  // 4: the surface-format pipelines.
  if (world_shader_ && world_layout_) {
    const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> layouts{world_layout_};
    const auto& shader = *world_shader_;
    world_pipeline_ =
        build_world_pipeline(gpu_, shader, layouts, "fragment_main", render_mode, format_, false);
    fluid_pipeline_ = build_fluid_pipeline(gpu_, shader, layouts, format_, false);
    glass_pipeline_ =
        build_world_pipeline(gpu_, shader, layouts, "fragment_glass", render_mode, format_, true);
    cutout_pipeline_ =
        build_world_pipeline(gpu_, shader, layouts, "fragment_cutout", render_mode, format_, false);
    sprite_pipeline_ = build_sprite_pipeline(gpu_, shader, layouts, "fragment_cutout", format_);
  }
  // What the post chain of the beautiful mode builds its world pipelines from; the figures'
  // builder joins it with their pass.
  post_world_.world_shader = world_shader_;
  post_world_.world_layout = world_layout_;
  // 5: blob shadows.
  {
    const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> layouts{world_layout_};
    blobs_.emplace(gpu_, layouts, format_);
  }
  // 6: the prop shader, the "props" buffer and the two prop pipelines; the module is needed
  // no longer.
  {
    const auto prop_module = world_layout_ ? prop_shader(gpu_) : nullptr;
    props_.emplace(gpu_);
    if (prop_module) {
      prop_pipeline_ = build_prop_pipeline(gpu_, *prop_module, world_layout_, format_);
      prop_float_pipeline_ =
          build_prop_pipeline(gpu_, *prop_module, world_layout_, graph::kPostFormat);
    }
  }
  // 7: the selection shader (kept), its pipeline and the line buffers.
  {
    const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> layouts{world_layout_};
    lines_.emplace(gpu_, layouts, format_);
  }
  post_world_.selection = [shader = lines_->shader(), layout = world_layout_](
                              const Gpu& gpu, gpu::TextureFormat format) {
    const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> layouts{layout};
    return build_selection_pipeline(gpu, *shader, layouts, format);
  };
  // 8: the frame uniforms.
  globals_ = device.create_buffer({.label = "globals",
                                   .size = kGlobalsBytes,
                                   .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  // 9: the atlas sampler.
  atlas_sampler_ = device.create_sampler({.label = "atlas",
                                          .address_u = gpu::AddressMode::Repeat,
                                          .address_v = gpu::AddressMode::Repeat,
                                          .address_w = gpu::AddressMode::Repeat,
                                          .mag_filter = gpu::FilterMode::Nearest,
                                          .min_filter = gpu::FilterMode::Linear,
                                          .mipmap_filter = gpu::FilterMode::Linear});
  // 10: place fog.
  place_fog_.emplace(gpu_);
  // 11: particles, lightning, and the cloud pass, whose shade map the world pass binds.
  particles_.emplace(gpu_, gpu_.surface_format);
  lightning_.emplace(gpu_, gpu_.surface_format);
  air_after_fog = {&*particles_, &*lightning_};
  clouds_.emplace(gpu_, gpu_.surface_format);
  // 12: a placeholder atlas of one empty slot.
  {
    const std::array<std::optional<texture::Image>, 1> slots{};
    atlas_ = upload_atlas(gpu_, texture::Atlas::build(slots));
  }
  // 13: one default tint row.
  tints_.emplace(gpu_);
  // 14: the world bind group.
  rebuild_world_group();
  // 15: the chunk instance records.
  instances_ = device.create_buffer({.label = "chunk-instances",
                                     .size = instance_capacity_ * kInstanceBytes,
                                     .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  // 16: the built-in humanoid and the figures' colour pipeline.
  bodies_.emplace(gpu_, world_layout_, render_mode, format_);
  post_world_.skinned = [this](const Gpu& gpu, gpu::TextureFormat format) {
    return bodies_->colour_variant(gpu, world_layout_, format);
  };
  // 17: depth.
  depth_ = make_depth_with(device, width, height, gpu::kTextureRenderAttachment);
  depth_size_ = {width, height};
  // 18: the quad indices, with the chunk meshes and their pool.
  chunks_.emplace(gpu_);
  // 19: the viewmodel.
  viewmodel_.emplace(gpu_, atlas_.world_view, atlas_sampler_, format_);
}

GpuRenderer::~GpuRenderer() {
  // The resources go in the record's order, first to last (members alone would go last to
  // first); the passes that bundle several of them release theirs in the same order.
  gpu_ = {};
  world_pipeline_.reset();
  fluid_pipeline_.reset();
  glass_pipeline_.reset();
  cutout_pipeline_.reset();
  sprite_pipeline_.reset();
  fixed_.clear();
  globals_.reset();
  world_layout_.reset();
  world_group_.reset();
  atlas_sampler_.reset();
  atlas_ = {};
  tints_.reset();
  place_fog_.reset();
  particles_.reset();
  lightning_.reset();
  clouds_.reset();
  chunks_.reset();  // the meshes, their pool and the quad indices
  instances_.reset();
  depth_ = {};
  world_shader_.reset();
  post_world_ = {};
  blobs_.reset();
  prop_pipeline_.reset();
  prop_float_pipeline_.reset();
  props_.reset();
  post_.reset();
  bodies_->release_humanoid();
  viewmodel_.reset();
  bodies_.reset();  // the figure pipelines and the models
  lines_.reset();   // the selection shader, pipeline and buffers
}

void GpuRenderer::rebuild_world_group() {
  if (world_layout_ == nullptr) return;
  std::vector<gpu::BindGroupEntry> entries;
  entries.push_back({0, gpu::BufferBinding{globals_}});
  entries.push_back({1, atlas_.world_view});
  entries.push_back({2, atlas_sampler_});
  entries.push_back({3, gpu::BufferBinding{tints_->buffer()}});
  entries.push_back({4, gpu::BufferBinding{place_fog_->buffer()}});
  entries.push_back({5, clouds_->shade_view()});
  entries.push_back({6, clouds_->shade_sampler()});
  world_group_ = gpu_.device->create_bind_group(
      {.label = "world", .layout = world_layout_, .entries = std::move(entries)});
}

Stats GpuRenderer::stats() const {
  return {.meshes = chunks_->meshes().size(),
          .drawn = drawn_,
          .pool_created = chunks_->pool().created(),
          .pool_reused = chunks_->pool().reused()};
}

std::array<std::string, 2> GpuRenderer::descriptions() const {
  static constexpr std::array<const char*, 3> kModes{"textured", "flat", "wireframe"};
  const char* mode = render_mode_ < kModes.size() ? kModes[render_mode_] : "textured";
  return {gpu_.adapter_name + " (" + gpu_.backend + ")",
          std::string("render mode ") + mode + ", lighting mode " +
              std::to_string(int{look.lighting_mode} + 1)};
}

Vram GpuRenderer::vram() const {
  const auto m = chunks_->vram();
  const std::uint64_t quads =
      chunks_->quad_indices().buffer ? chunks_->quad_indices().buffer->size() : 0;
  return {.meshes = m.meshes,
          .written = m.written,
          .idle = m.idle,
          .atlas = atlas_vram(atlas_.side),
          .depth = std::uint64_t{depth_size_[0]} * depth_size_[1] * 4,
          .post = post_ != nullptr ? post_->bytes() : 0,
          .shared = (instances_ ? instances_->size() : 0) + quads};
}

void GpuRenderer::set_atlas(const texture::Atlas& atlas) {
  atlas_ = upload_atlas(gpu_, atlas);
  atlas_image_ = atlas.image;
  rebuild_world_group();
  viewmodel_->set_atlas(gpu_, atlas_.world_view, atlas_sampler_);
}

void GpuRenderer::set_tints(std::span<const orrvik_core::proto::MaterialDef> materials) {
  tints_->set_tints(gpu_, materials);
  rebuild_world_group();
}

void GpuRenderer::set_fluid_opacity(std::span<const std::pair<std::uint16_t, float>> opacities) {
  tints_->set_fluid_opacity(gpu_, opacities);
  rebuild_world_group();
}

void GpuRenderer::set_chunk_tint(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> tint) {
  chunks_->tints().set(pos, tint);
}

void GpuRenderer::set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  chunks_->set_chunk(pos, mesh);
  record_cells(*this, pos, mesh);
}

void GpuRenderer::remove_chunk(orrvik_core::ChunkPos pos) {
  chunks_->remove_chunk(pos);
  flickering_cells.erase(pos);
  modelled_cells.erase(pos);
}

void GpuRenderer::clear() {
  chunks_->clear();
  place_fog_->clear();
  flickering_cells.clear();
  modelled_cells.clear();
}

void GpuRenderer::rebase(std::array<std::int32_t, 3> shift) {
  if (shift == std::array<std::int32_t, 3>{0, 0, 0}) return;
  chunks_->rebase(shift);
  place_fog_->rebase(shift);
  shift_keys(flickering_cells, shift);
  shift_keys(modelled_cells, shift);
}

void GpuRenderer::add_model(std::string id, std::shared_ptr<const orrvik_core::model::Model> model,
                            float scale) {
  bodies_->add_model(gpu_, id, std::move(model), scale);
}

void GpuRenderer::set_model_texture(const std::string& id,
                                    std::shared_ptr<const texture::Image> image) {
  bodies_->set_model_texture(gpu_, id, std::move(image));
}

void GpuRenderer::drop_model(const std::string& id) {
  bodies_->drop_model(id);
  figures.by_model.erase(id);
}

void GpuRenderer::clear_models() {
  bodies_->clear_models();
  figures.by_model.clear();
}

void GpuRenderer::set_props(std::span<const PropBox> props) {
  props_->set(gpu_, props);
}

void GpuRenderer::set_viewmodel(std::span<const viewmodel::Piece> pieces) {
  viewmodel_pieces_.assign(pieces.begin(), pieces.end());
}

void GpuRenderer::render(Target& target, const View& view, std::uint32_t width,
                         std::uint32_t height) {
  auto frame = target.frame_view();
  if (frame == nullptr) return;
  const Camera camera{
      .chunk = {view.position.chunk.x, view.position.chunk.y, view.position.chunk.z},
      .offset = view.position.offset,
      .yaw = view.yaw,
      .pitch = view.pitch,
      .fov_y = view.fov,
      .near = view.near,
      .far = view.far};
  render_into(frame, camera, width, height);
}

void GpuRenderer::upload_instances() {
  const std::uint64_t want = render::instance_capacity(instance_capacity_, lists_.records.size());
  if (want != instance_capacity_) {
    instances_ = gpu_.device->create_buffer({.label = "chunk-instances",
                                             .size = want * kInstanceBytes,
                                             .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
    instance_capacity_ = want;
  }
  if (lists_.records.empty()) return;
  gpu_.queue->write_buffer(*instances_, 0,
                           bytes_of(std::span<const ChunkInstance>(lists_.records)));
}

void GpuRenderer::render_into(const std::shared_ptr<gpu::TextureView>& target, const Camera& camera,
                              std::uint32_t width, std::uint32_t height) {
  // 1. Depth follows the frame's size; a zero size keeps the old target.
  if (width != 0 && height != 0 && std::array{width, height} != depth_size_) {
    depth_ = make_depth_with(*gpu_.device, width, height, gpu::kTextureRenderAttachment);
    depth_size_ = {width, height};
  }
  // 2. The post chain of the beautiful mode, made again for a new size or shadow quality.
  fit_post(width, height);
  // 3. The camera's transforms.
  const Mat4 vp = view_projection(camera, width, height);
  camera_right_ = render::camera_right(forward(camera.yaw, camera.pitch));
  // 4. The cascades, fitted to the camera.
  Shadows* const shadows = cascades();
  if (shadows != nullptr) {
    shadows->update(gpu_, camera, look.sky.light_direction, aspect_of(width, height));
  }
  // 5. The colour grade, baked only when it moved.
  if (post_ != nullptr) post_->grading().bake(gpu_, look.sky.grade);
  // 6. Place fog at the camera.
  place_fog_->submerged = look.under_fluid;
  fog_record_ =
      place_fog_->prepare(camera.chunk, camera.offset, std::max(look.sky.intensity, 0.03f));
  // 7. The rainbow's block and the cloud deck.
  const FrameScene scene = scene_of(look, flickering, render_mode_);
  prepare_clouds(camera, vp, scene);
  // 8. The frame uniforms.
  GlobalsInputs inputs{
      .atlas_grid = atlas_.grid,
      .atlas_side = atlas_.side,
      .tint_any = tints_->tint_any(),
      .sway_any = tints_->sway_any(),
      .cascades = shadows != nullptr ? std::optional(shadows->values()) : std::nullopt,
      .place_fog = fog_record_,
      .cloud_shadow = clouds_->shade().placement,
      .cloud_shadow_light = clouds_->shade().strength};
  fill_globals(globals_block_, camera, width, height, scene, inputs);
  gpu_.queue->write_buffer(*globals_, 0,
                           {reinterpret_cast<const std::uint8_t*>(&globals_block_), kGlobalsBytes});
  // 9. The viewmodel, by the projection alone: the hands turn with the camera.
  viewmodel_->prepare(gpu_,
                      projection(camera.fov_y, aspect_of(width, height), camera.near, camera.far),
                      viewmodel_pieces_);
  // 10. Lightning and particles.
  lightning_->prepare(camera, vp, height);
  particles_->prepare(camera, vp,
                      {.sky_colour = scene.sky_colour,
                       .far = scene.fog_far,
                       .up = scene.fog_up,
                       .curve = scene.fog_curve,
                       .cave_fog = scene.cave_fog,
                       .on = true});
  // 11. Culling, the lists and the instance records.
  listed_.clear();
  chunks_->tints().keep_near({camera.chunk[0], camera.chunk[2]});
  for (const auto& [key, mesh] : chunks_->meshes()) listed_.push_back({key, mesh.open_sky});
  frustum_ = Frustum::from_matrix(vp);
  build_lists(lists_, listed_, camera.chunk, camera.offset, frustum_,
              shadows != nullptr ? std::optional(shadows->volumes()) : std::nullopt,
              chunks_->tints(), chunks_->shift());
  upload_instances();
  // 12. Chunk borders, when switched on.
  chunk_border_count_ =
      lines_->set_borders(look.chunk_borders, lists_.visible, camera.chunk, camera.offset);
  // 13. Figures: the humanoids but the player's own body are culled, the models' all.
  {
    skinned::Culling culling{.on = true, .camera = Frustum::from_matrix(vp), .extra = {}};
    if (shadows != nullptr) {
      const auto volumes = shadows->volumes();
      culling.extra.assign(volumes.begin(), volumes.end());
    }
    bodies_->prepare(gpu_, figures, look.own_figure_last ? 1 : 0, culling);
  }

  auto encoder = gpu_.device->create_command_encoder("frame");
  // 14. The casters into each cascade.
  if (shadows != nullptr) {
    // Every figure casts, the player's own body too.
    record_shadow_passes(encoder, *shadows, *chunks_, instances_, lists_.casters, lists_.records,
                         [&](gpu::RenderPass& pass, std::size_t i) {
                           bodies_->draw_shadow(pass, shadows->cascade_bind(i));
                         });
  }
  // 15. The cloud deck's own passes.
  clouds_->render_shadow(encoder);
  clouds_->render_occupancy(encoder);
  clouds_->render_half(encoder);
  record_world_pass(encoder, target);
  // 17. The post chain turns the float scene into the frame.
  if (post_ != nullptr) {
    post_->write_all(gpu_, post_frame(camera, vp, scene));
    post_->record(gpu_, encoder,
                  {.fog_cells = place_fog_->buffer(),
                   .star_bins = clouds_->starfield().bins(),
                   .star_list = clouds_->starfield().list()},
                  air_after_fog, target);
  }
  // 18. The hands, last, over whatever the frame left in the target.
  {
    auto pass = encoder.begin_render_pass(
        {.label = "viewmodel",
         .colors = {{.view = target, .load = gpu::LoadOp::Load, .store = gpu::StoreOp::Store}}});
    viewmodel_->draw(pass);
  }
  gpu_.queue->submit(encoder.finish());
  drawn_ = lists_.visible.size();
  lists_.clear();
}

void GpuRenderer::fit_post(std::uint32_t width, std::uint32_t height) {
  if (look.lighting_mode != kLightingBeautiful || width == 0 || height == 0) {
    post_.reset();
    bodies_->set_cascades(gpu_, nullptr);
    return;
  }
  if (post_ != nullptr && post_->fits(width, height, look.shadow_quality)) return;
  post_.reset();  // the old chain's memory goes before the new one's is taken
  post_ = graph::Post::new_(gpu_, post_world_,
                            graph::request_for(look.shadow_quality, width, height, render_mode_));
  // The figures' shadow pipeline follows the new cascades.
  const Shadows* shadows = post_ != nullptr ? post_->shadows() : nullptr;
  bodies_->set_cascades(gpu_, shadows != nullptr ? shadows->draw_layout() : nullptr);
}

graph::FrameRecord GpuRenderer::post_frame(const Camera& camera, const Mat4& vp,
                                           const FrameScene& scene) const {
  const auto bow = rainbow::Uniform::new_(scene.sun_travel, scene.rainbow);
  const auto& sun = scene.sun_colour;
  const float disc = 1.6f * scene.sun_disc_strength;
  return {.inverse_view_projection = math::inverse(vp).value_or(math::kIdentity),
          .fog = fog_record_,
          .rainbow = {bow.rainbow, bow.rainbow_bands, bow.rainbow_light},
          .stars = {scene.star_visibility, scene.day_turn[0], scene.day_turn[1],
                    std::max(camera.fov_y / frame_rows(depth_size_[1]), 1e-6f)},
          .grade = scene.grade,
          .sky_colour = scene.sky_colour,
          .sun_colour = {sun[0], sun[1], sun[2]},
          .sun_direction = scene.sun_direction,
          .fog_curve = scene.fog_curve,
          .fog_far = scene.fog_far,
          .fog_up = scene.fog_up,
          .cave_fog = scene.cave_fog,
          .disc = {sun[0] * disc, sun[1] * disc, sun[2] * disc}};
}

void GpuRenderer::prepare_clouds(const Camera& camera, const Mat4& vp, const FrameScene& scene) {
  clouds::GpuPass& deck = *clouds_;
  deck.layer = look.clouds.layer;
  deck.state = look.clouds.deck;
  deck.seed = static_cast<std::uint16_t>(look.clouds.seed.value_or(0) & 0xffff);
  deck.quality = look.clouds.quality;
  deck.seconds = look.age;
  const float rows = frame_rows(depth_size_[1]);
  const float intensity = scene.sun_intensity;
  const float disc = 1.6f * scene.sun_disc_strength;
  const auto& sun = scene.sun_colour;
  const auto bow = rainbow::Uniform::new_(scene.sun_travel, scene.rainbow);
  deck.prepare(gpu_, {.view_projection = vp,
                      .rainbow = {bow.rainbow, bow.rainbow_bands, bow.rainbow_light},
                      .camera = camera.position(),
                      .turn = scene.day_turn,
                      .width = depth_size_[0],
                      .height = depth_size_[1],
                      .sun_direction = scene.sun_direction,
                      .stars = scene.star_visibility,
                      .sun_colour = {sun[0] * intensity, sun[1] * intensity, sun[2] * intensity},
                      .disc_colour = {sun[0] * disc, sun[1] * disc, sun[2] * disc},
                      .sky_colour = scene.sky_colour,
                      .fog_far = scene.fog_far,
                      .lighting = look.lighting_mode,
                      .pixel_angle = camera.fov_y / std::max(rows, 1.0f)});
}

graph::WorldPipelines GpuRenderer::own_pipelines() {
  graph::WorldPipelines out{.world = world_pipeline_,
                            .fluid = fluid_pipeline_,
                            .glass = glass_pipeline_,
                            .cutout = cutout_pipeline_,
                            .sprite = sprite_pipeline_,
                            .selection = lines_->pipeline(),
                            .skinned = bodies_->pipeline()};
  if (!fixed_pipelines || world_shader_ == nullptr || world_layout_ == nullptr) return out;
  const WorldSwitches switches = switches_of(globals_block_);
  if (!fixed_.contains(switches.key()) && fixed_.size() >= kFixedWorldSets) fixed_.clear();
  FixedWorld& fixed = fixed_[switches.key()];
  if (fixed.shader == nullptr) fixed.shader = fixed_world_shader(gpu_, *world_shader_, switches);
  // A pipeline is built when a frame first draws with it: each build compiles a program.
  const auto& meshes = chunks_->meshes();
  const auto any = [&](const std::vector<VisibilityEntry>& list, auto stream) {
    return [&list, &meshes, stream] {
      return std::ranges::any_of(list, [&](const VisibilityEntry& e) {
        const auto it = meshes.find({e.chunk[0], e.chunk[1], e.chunk[2]});
        return it != meshes.end() && bool(it->second.*stream);
      });
    };
  };
  const std::array<std::shared_ptr<gpu::BindGroupLayout>, 1> layouts{world_layout_};
  const gpu::ShaderModule& shader = *fixed.shader;
  const auto take = [](std::shared_ptr<gpu::RenderPipeline>& built, auto needed, auto build,
                       std::shared_ptr<gpu::RenderPipeline>& used) {
    // One that fails to build is reported once and the general one kept in its place.
    if (built == nullptr && needed()) {
      built = build();
      if (built == nullptr) built = used;
    }
    if (built != nullptr) used = built;
  };
  const auto world = [&](const char* fragment, bool blend) {
    return [&, fragment, blend] {
      return build_world_pipeline(gpu_, shader, layouts, fragment, render_mode_, format_, blend);
    };
  };
  take(
      fixed.world, [&] { return !lists_.visible.empty() || !lists_.far_cutout.empty(); },
      world("fragment_main", false), out.world);
  take(fixed.cutout, any(lists_.near_cutout, &ChunkMesh::cutout), world("fragment_cutout", false),
       out.cutout);
  take(fixed.glass, any(lists_.visible, &ChunkMesh::glass), world("fragment_glass", true),
       out.glass);
  take(
      fixed.sprite, any(lists_.near_sprites, &ChunkMesh::sprites),
      [&] { return build_sprite_pipeline(gpu_, shader, layouts, "fragment_cutout", format_); },
      out.sprite);
  take(
      fixed.fluid, any(lists_.visible, &ChunkMesh::fluid),
      [&] { return build_fluid_pipeline(gpu_, shader, layouts, format_, false); }, out.fluid);
  return out;
}

bool GpuRenderer::sways(std::span<const orrvik_core::MaterialId> materials) const {
  if (!tints_->sway_any()) return false;
  const auto& rows = tints_->rows();
  if (rows.empty()) return false;
  // The shader reads ids past the table from its last row.
  return std::ranges::any_of(materials, [&](orrvik_core::MaterialId m) {
    return rows[std::min<std::size_t>(m, rows.size() - 1)].params[2] > 0;
  });
}

void GpuRenderer::draw_faces(gpu::RenderPass& pass, const FaceList& faces, std::uint32_t indices,
                             std::uint32_t instance) {
  // Only where back faces are culled and every vertex lies where its list put it: a wireframe
  // draws back faces, and a face the wind moves may turn toward the eye or into the view.
  std::uint8_t skipped = 0;
  if ((skip_back_faces || skip_outside_faces) && render_mode_ != kRenderWireframe &&
      instance < lists_.records.size() && !sways(faces.materials)) {
    const auto& lo = lists_.records[instance].offset;
    if (skip_back_faces) skipped |= back_directions(lo, faces.ranges);
    if (skip_outside_faces) skipped |= outside_directions(lo, faces.ranges, frustum_);
  }
  const DrawRanges ranges = draw_ranges(faces.ranges, indices, skipped);
  for (std::size_t i = 0; i < ranges.count; ++i) {
    const IndexRange& run = ranges.runs[i];
    pass.draw_indexed(run.count, 1, run.first, 0, instance);
    ++world_figures_.draws;
    world_figures_.quads += run.count / 6;
  }
}

void GpuRenderer::draw_cutout(gpu::RenderPass& pass,
                              const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                              std::span<const VisibilityEntry> list) {
  bool started = false;
  for (const auto& e : list) {
    const auto it = chunks_->meshes().find({e.chunk[0], e.chunk[1], e.chunk[2]});
    if (it == chunks_->meshes().end() || !it->second.cutout) continue;
    if (!started) {
      pass.set_pipeline(pipeline);
      chunks_->bind_chunk_buffers(pass, instances_);
      started = true;
    }
    pass.set_vertex_buffer(0, it->second.cutout->first);
    draw_faces(pass, it->second.cutout_faces, it->second.cutout->second, e.instance);
  }
}

void GpuRenderer::record_world_pass(gpu::CommandEncoder& encoder,
                                    const std::shared_ptr<gpu::TextureView>& target) {
  std::array<float, 3> c = kClearColour;
  if (look.lighting_mode != kLightingBeautiful) c = clear_colour(fog_record_);
  last_clear_ = {c[0], c[1], c[2], 1};
  // The beautiful mode draws into the chain's float scene with its depth and pipelines.
  const graph::WorldPipelines own = post_ != nullptr ? graph::WorldPipelines{} : own_pipelines();
  const graph::WorldPipelines& pipelines = post_ != nullptr ? post_->world_pipelines() : own;
  const Shadows* shadows = cascades();
  auto pass = encoder.begin_render_pass(
      {.label = "world",
       .colors = {{.view = post_ != nullptr ? post_->scene().view : target,
                   .load = gpu::LoadOp::Clear,
                   .clear = last_clear_}},
       .depth = gpu::DepthAttachment{.view = post_ != nullptr ? post_->depth() : depth_.view,
                                     .load = gpu::LoadOp::Clear,
                                     .clear = 1.0f,
                                     .store = gpu::StoreOp::Store}});
  world_figures_ = {};
  const auto& meshes = chunks_->meshes();
  const auto mesh_of = [&](const VisibilityEntry& e) -> const ChunkMesh* {
    const auto it = meshes.find({e.chunk[0], e.chunk[1], e.chunk[2]});
    return it == meshes.end() ? nullptr : &it->second;
  };

  // 1. Opaque terrain.
  if (pipelines.world != nullptr && world_group_ != nullptr) {
    pass.set_pipeline(pipelines.world);
    pass.set_bind_group(0, world_group_);
    if (shadows != nullptr) pass.set_bind_group(1, shadows->sample_bind());
    chunks_->bind_chunk_buffers(pass, instances_);
    // By the distance² of the chunk's centre, ties in the list's order.
    opaque_order_.clear();
    for (std::size_t i = 0; i < lists_.visible.size(); ++i) {
      const VisibilityEntry& e = lists_.visible[i];
      float d2 = 0;
      if (opaque_near_first && e.instance < lists_.records.size()) {
        for (const float c : lists_.records[e.instance].offset) d2 += (c + 8) * (c + 8);
      }
      opaque_order_.emplace_back(d2, i);
    }
    std::ranges::sort(opaque_order_);
    for (const auto& [d2, i] : opaque_order_) {
      const VisibilityEntry& e = lists_.visible[i];
      const ChunkMesh* m = mesh_of(e);
      if (m == nullptr || m->opaque_index_count == 0) continue;
      pass.set_vertex_buffer(0, m->opaque);
      draw_faces(pass, m->opaque_faces, m->opaque_index_count, e.instance);
    }
  }
  // 2. Blob shadows.
  blobs_->draw(pass, world_group_, post_ != nullptr ? 1 : 0);
  // 3. Figures, the own body left out in first person; then the chunk records again.
  if (world_group_ != nullptr && any_figure()) {
    pass.set_bind_group(0, world_group_);
    bodies_->draw_colour(pass, pipelines.skinned, look.own_figure_last && !look.third_person);
    pass.set_vertex_buffer(1, instances_);
  }
  // 4. Props, then the chunk records again at slot 1.
  if (props_->count() > 0) {
    props_->draw(pass, post_ != nullptr ? prop_float_pipeline_ : prop_pipeline_, world_group_);
    pass.set_vertex_buffer(1, instances_);
  }
  // 5. Cutout: alpha-tested near, the cheaper opaque pipeline far.
  if (world_group_ != nullptr) {
    if (pipelines.cutout != nullptr) draw_cutout(pass, pipelines.cutout, lists_.near_cutout);
    if (pipelines.world != nullptr) draw_cutout(pass, pipelines.world, lists_.far_cutout);
  }
  // 6. Sprites: each chunk's cards with its own record alone at slot 1.
  bool sprites = false;
  if (pipelines.sprite != nullptr && world_group_ != nullptr) {
    for (const auto& e : lists_.near_sprites) {
      const ChunkMesh* m = mesh_of(e);
      if (m == nullptr || !m->sprites) continue;
      if (!sprites) {
        pass.set_pipeline(pipelines.sprite);
        sprites = true;
      }
      pass.set_vertex_buffer(0, m->sprites->first);
      pass.set_vertex_buffer(1, instances_, std::uint64_t{e.instance} * kInstanceBytes);
      pass.draw(4, m->sprites->second, 0, 0);
      ++world_figures_.draws;
      world_figures_.quads += m->sprites->second;
    }
    if (sprites) pass.set_vertex_buffer(1, instances_);
  }
  // 7. The cloud deck, in its float variant in the beautiful mode.
  clouds_->draw(pass, post_ != nullptr);
  // 8. Glass, then fluids, in the visible list's order.
  if (world_group_ != nullptr) {
    pass.set_bind_group(0, world_group_);
    if (shadows != nullptr) pass.set_bind_group(1, shadows->sample_bind());
    // Fluid surfaces are seen from both sides, so their lists are drawn whole.
    const FaceList whole;
    const auto translucent = [&](const std::shared_ptr<gpu::RenderPipeline>& pipeline, auto stream,
                                 auto faces) {
      if (pipeline == nullptr) return;
      bool started = false;
      for (const auto& e : lists_.visible) {
        const ChunkMesh* m = mesh_of(e);
        if (m == nullptr) continue;
        const auto& s = m->*stream;
        if (!s) continue;
        if (!started) {
          pass.set_pipeline(pipeline);
          chunks_->bind_chunk_buffers(pass, instances_);
          started = true;
        }
        pass.set_vertex_buffer(0, s->first);
        draw_faces(pass, faces != nullptr ? m->*faces : whole, s->second, e.instance);
      }
    };
    translucent(pipelines.glass, &ChunkMesh::glass, &ChunkMesh::glass_faces);
    translucent(pipelines.fluid, &ChunkMesh::fluid, static_cast<FaceList ChunkMesh::*>(nullptr));
  }
  // 9. Particles and lightning, into the surface; with the chain they draw over the fogged
  // image in "air-after-fog" instead.
  if (post_ == nullptr) {
    particles_->draw(pass, 0);
    lightning_->draw(pass, 0);
  }
  // 10. The selection outline and the chunk borders.
  lines_->draw(pass, world_group_, pipelines.selection);
  pass.end();
}

}  // namespace client::render
