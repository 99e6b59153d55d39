/*
 * Poses jointed models on the CPU and draws them as instances, with their joint matrices in a
 * storage buffer called the palette. `Skinned` owns one model's buffers, skin and palette;
 * `Bodies` owns the humanoid, the named models and the skin uploads that several names may share.
 * Each frame `Bodies::prepare` culls the figures, and `Skinned::prepare` poses and uploads those
 * kept. The colour and shadow draws then read the same instances and palette, so both must follow
 * `prepare`. One colour and one shadow pipeline, built from the humanoid's layouts and shader,
 * serve the named models too.
 */
#include "client/render/skinned.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "client/render/shaders.h"
#include "client/render/uniforms.h"
#include "core/model/humanoid.h"

namespace client::render::skinned {

namespace {

// Whether `scale` leaves positions as they are: within 2^−23 of 1, or not a number.
bool leaves_unscaled(float scale) {
  // This is the step from 1 to the next float above it, so that neighbour still counts as
  // unscaled. The negated comparison makes NaN answer true.
  constexpr float kWithin = 1.0f / 8'388'608.0f;  // 2^−23
  return !(std::abs(scale - 1.0f) > kWithin);
}

namespace animate = orrvik_core::model::animate;
using orrvik_core::model::Clip;

// The size of one joint's matrix in the palette, used to turn a capacity in matrices into bytes.
constexpr std::uint64_t kMatrixBytes = 64;
// Model positions are in cells, three to a block; `cull_radius` divides by this.
constexpr float kCellsPerBlock = 3.0f;
// Joint overrides take the index as a byte, so `joint_named` stops looking after this one.
constexpr std::size_t kMaxJointIndex = 255;
// The flat storage slot the palette takes in each pipeline: after the frame layout's two
// storage buffers in the colour pipeline, first in the shadow pipeline.
constexpr std::uint32_t kColourPaletteSlot = 2;
// The shadow layout has no storage buffer ahead of the palette, so the count starts at 0.
constexpr std::uint32_t kShadowPaletteSlot = 0;

// The order is the meaning of the gait byte: gait 3 plays "swing". Reordering the names changes
// what each figure plays.
constexpr std::array<std::string_view, 6> kClipNames{"idle",  "walk", "run",
                                                     "swing", "swim", "sneak"};

// A view of the items' own memory, not a copy; the items must live until the bytes have been used.
template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> items) {
  return {reinterpret_cast<const std::uint8_t*>(items.data()), items.size_bytes()};
}

// The index of the first joint named `name`, when it fits a byte.
std::optional<std::uint8_t> joint_named(const Model& model, std::string_view name) {
  const auto& joints = model.skin.joints;
  for (std::size_t i = 0; i < joints.size() && i <= kMaxJointIndex; ++i) {
    if (joints[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The triangles whose three corners are all vertices of the model: a hand-built model with
// an index past its vertices loses that triangle rather than reading past the buffer.
std::vector<std::uint32_t> drawable_indices(const Model& model) {
  const std::size_t n = model.vertices.size();
  std::vector<std::uint32_t> out;
  out.reserve(model.indices.size());
  // A trailing part of a triangle is dropped: eight indices give two triangles and the last two
  // are ignored. With four vertices the triangle (0, 1, 4) is dropped as well.
  for (std::size_t t = 0; t + 3 <= model.indices.size(); t += 3) {
    const auto* tri = &model.indices[t];
    if (tri[0] < n && tri[1] < n && tri[2] < n) out.insert(out.end(), tri, tri + 3);
  }
  return out;
}

// Reports a failure to the device and answers null, which the draw methods of `Bodies` treat as
// nothing to draw.
std::shared_ptr<gpu::RenderPipeline> create(const Gpu& gpu, gpu::RenderPipelineDesc desc) {
  auto made = gpu.device->create_render_pipeline(std::move(desc));
  if (made) return *made;
  gpu.device->report("Device::create_render_pipeline", made.error());
  return nullptr;
}

// The offsets follow the fields of `Vertex`: 12 bytes of position, 12 of normal, 8 of uv, 16 of
// joints, 16 of weights. The last number of each entry is the shader location, so a change to the
// struct must be made here and in the shader.
gpu::VertexBufferLayout vertex_layout() {
  return {sizeof(Vertex),
          gpu::VertexStepMode::Vertex,
          {{gpu::VertexFormat::Float32x3, 0, 0},
           {gpu::VertexFormat::Float32x3, 12, 1},
           {gpu::VertexFormat::Float32x2, 24, 2},
           {gpu::VertexFormat::Uint32x4, 32, 3},
           {gpu::VertexFormat::Float32x4, 48, 4}}};
}

// Steps once per figure. The locations carry on from the vertex layout's 0 to 4, because both
// buffers feed the same vertex stage.
gpu::VertexBufferLayout instance_layout() {
  return {sizeof(Instance),
          gpu::VertexStepMode::Instance,
          {{gpu::VertexFormat::Float32x4, 0, 5},
           {gpu::VertexFormat::Float32x4, 16, 6},
           {gpu::VertexFormat::Float32x4, 32, 7},
           {gpu::VertexFormat::Float32x4, 48, 8}}};
}

constexpr gpu::DepthState kDepth{.format = gpu::TextureFormat::Depth32Float,
                                 .write = true,
                                 .compare = gpu::CompareFunction::Less};

// Whether the palette lands on the storage slot the shader reads it from.
bool palette_fits(const Gpu& gpu, const gpu::PipelineLayout& layout, std::uint32_t slot) {
  // Checked when the pipeline is built, so a storage buffer added to an earlier group gives a
  // reported error and no pipeline instead of figures posed from the wrong buffer.
  if (layout.base(2)[1] == slot) return true;
  gpu.device->report(
      "Device::create_render_pipeline",
      layout.label() + ": the palette's storage slot is not " + std::to_string(slot));
  return false;
}

}  // namespace

std::vector<Vertex> convert(const Model& model) {
  std::vector<Vertex> out;
  out.reserve(model.vertices.size());
  for (const auto& v : model.vertices) {
    // The joint indices are widened to 32 bits here because the vertex layout declares them as
    // Uint32x4.
    out.push_back({.position = v.position,
                   .normal = v.normal,
                   .uv = v.uv,
                   .joints = {v.joints[0], v.joints[1], v.joints[2], v.joints[3]},
                   .weights = v.weights});
  }
  return out;
}

float cull_radius(const Model& model) {
  float largest = 0;
  for (const auto& v : model.vertices) {
    const auto& p = v.position;
    largest = std::max(largest, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  }
  // The distance is measured on unposed vertices, so half as much again and one block are added as
  // room for movement. A farthest vertex 6 cells out is 2 blocks, which gives 2 · 1.5 + 1 = 4.
  return largest / kCellsPerBlock * 1.5f + 1.0f;
}

// An unknown gait, such as 9, falls back to "idle". A known gait whose clip the model lacks gives
// null, not "idle". The pointer leads into `model.clips` and lasts no longer than they do.
const Clip* clip_for(const Model& model, std::uint8_t gait) {
  const std::string_view name = gait < kClipNames.size() ? kClipNames[gait] : kClipNames[0];
  for (const Clip& clip : model.clips) {
    if (clip.name == name) return &clip;
  }
  return nullptr;
}

// Gives one override per carrying arm, right before left. A model without a joint of that name
// gets none for it, so non-humanoid models pass through unchanged.
std::vector<JointOverride> carry_pose(const Model& model, bool right, bool left) {
  const float c = std::cos(kCarryBend);
  const float s = std::sin(kCarryBend);
  // Turns about the x axis by `kCarryBend`; x itself is left alone.
  const Mat4 bend{1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
  std::vector<JointOverride> out;
  const std::pair<bool, std::string_view> arms[] = {{right, "arm.r"}, {left, "arm.l"}};
  for (const auto& [carried, name] : arms) {
    if (!carried) continue;
    if (const auto joint = joint_named(model, name)) out.push_back({*joint, bend});
  }
  return out;
}

// Uses the same clip, bends and clock as `pose_into`, so what is attached follows the joint as
// drawn. It asks for the joint's own matrix, where the palette takes skinning matrices.
std::optional<Mat4> attachment(const Model& model, const Figure& figure, std::string_view joint) {
  const auto index = joint_named(model, joint);
  if (!index) return std::nullopt;
  const auto bends = carry_pose(model, figure.main_hand, figure.off_hand);
  const auto matrices =
      animate::joint_matrices_with(model.skin, clip_for(model, figure.gait), bends, figure.clock);
  if (*index >= matrices.size()) return std::nullopt;
  return matrices[*index];
}

// Appends to `palette` without clearing it, so the caller can pack many figures into one buffer. A
// model without joints adds one identity matrix, which gives its figure a palette entry of its
// own.
void pose_into(const Model& model, const Figure& figure, std::vector<Mat4>& palette) {
  if (model.skin.joints.empty()) {
    palette.push_back(orrvik_core::model::kIdentity);
    return;
  }
  const auto bends = carry_pose(model, figure.main_hand, figure.off_hand);
  const auto matrices = animate::skinning_matrices_with(model.skin, clip_for(model, figure.gait),
                                                        bends, figure.clock);
  palette.insert(palette.end(), matrices.begin(), matrices.end());
}

// Works on its own copy of the model, so the caller's stays as it was. Normals need no change,
// since an even scale by a positive factor keeps their direction.
Model scaled(Model model, float scale) {
  if (leaves_unscaled(scale)) return model;
  for (auto& v : model.vertices) {
    for (float& c : v.position) c *= scale;
  }
  return model;
}

// Rounds up to a power of two so that a slowly growing crowd seldom forces new buffers: 5 gives 8,
// 8 stays 8, and 0 gives 1.
std::uint64_t grown(std::uint64_t count) {
  return count < 2 ? 1 : std::bit_ceil(count);
}

// Tests the first `tested` figures and keeps the rest unconditionally, in their old order. With
// five figures and `tested` 4 the fifth is kept and stays last, which is what `draw_colour` relies
// on for `skip_last`.
std::vector<Figure> choose(std::span<const Figure> figures, std::size_t tested, float radius,
                           bool culling, const Frustum& camera, std::span<const Frustum> extra) {
  std::vector<Figure> out;
  out.reserve(figures.size());
  const std::size_t head = std::min(tested, figures.size());
  for (std::size_t i = 0; i < head; ++i) {
    const Figure& f = figures[i];
    const math::Vec3 lo{f.position[0] - radius, f.position[1] - radius, f.position[2] - radius};
    const math::Vec3 hi{f.position[0] + radius, f.position[1] + radius, f.position[2] + radius};
    // A figure outside the camera's view still passes if one of the `extra` volumes meets its box.
    // The box reaches `radius` each way from the figure's position.
    bool pass = !culling || camera.intersects_box(lo, hi);
    for (std::size_t k = 0; !pass && k < extra.size(); ++k) pass = extra[k].intersects_box(lo, hi);
    if (pass) out.push_back(f);
  }
  out.insert(out.end(), figures.begin() + static_cast<std::ptrdiff_t>(head), figures.end());
  return out;
}

std::shared_ptr<gpu::TextureView> upload_skin(const Gpu& gpu, const texture::Image& image) {
  const std::uint32_t width = std::max(image.width, 1u);
  const std::uint32_t height = std::max(image.height, 1u);
  auto texture = gpu.device->create_texture({.label = "skinned-skin",
                                             .width = width,
                                             .height = height,
                                             .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                             .usage = gpu::kTextureBinding | gpu::kTextureCopyDst});
  // Rows are packed at four bytes a pixel, so a 64-pixel-wide skin has rows of 256 bytes.
  gpu.queue->write_texture(*texture, 0, {}, {width, height, 1}, image.pixels, 4 * width);
  return gpu.device->create_view(texture);
}

// An unscaled model is shared with the caller; any other scale makes a copy of its own. `radius_`
// is measured on `model_`, so `model_` must be initialised before it. The model must not be null.
Skinned::Skinned(const Gpu& gpu, std::shared_ptr<const Model> model, float scale)
    : model_(leaves_unscaled(scale) ? std::move(model)
                                    : std::make_shared<const Model>(scaled(*model, scale))),
      radius_(cull_radius(*model_)) {
  gpu::Device& device = *gpu.device;
  const std::vector<Vertex> vertices = convert(*model_);
  const std::vector<std::uint32_t> indices = drawable_indices(*model_);
  // A count too large for the draw call becomes 0, and `draw_first` then draws nothing.
  index_count_ = indices.size() <= std::numeric_limits<std::uint32_t>::max()
                     ? static_cast<std::uint32_t>(indices.size())
                     : 0;
  // Never empty: a bound vertex buffer must have bytes.
  vertices_ = device.create_buffer(
      {.label = "skinned-vertices",
       .size = std::max<std::uint64_t>(vertices.size() * sizeof(Vertex), sizeof(Vertex)),
       .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  if (!vertices.empty()) gpu.queue->write_buffer(*vertices_, 0, bytes_of(std::span(vertices)));
  indices_ = device.create_buffer({.label = "skinned-indices",
                                   .size = std::max<std::uint64_t>(indices.size() * 4, 4),
                                   .usage = gpu::kBufferIndex | gpu::kBufferCopyDst});
  if (!indices.empty()) gpu.queue->write_buffer(*indices_, 0, bytes_of(std::span(indices)));
  // The capacities must keep matching the sizes of these two buffers, because `prepare` compares
  // against them to decide when to make larger ones.
  instances_ = device.create_buffer({.label = "skinned-instances",
                                     .size = instance_capacity_ * sizeof(Instance),
                                     .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  palette_ = device.create_buffer({.label = "skinned-palette",
                                   .size = palette_capacity_ * kMatrixBytes,
                                   .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  palette_layout_ = device.create_bind_group_layout(
      {.label = "skinned-palette",
       .entries = {{.binding = 0, .type = gpu::BindingType::StorageBuffer}}});
  texture_layout_ = device.create_bind_group_layout(
      {.label = "skinned-texture",
       .entries = {{.binding = 0, .type = gpu::BindingType::Texture, .sampler_binding = 1},
                   {.binding = 1, .type = gpu::BindingType::Sampler}}});
  sampler_ = device.create_sampler({.label = "skinned-sampler",
                                    .mag_filter = gpu::FilterMode::Linear,
                                    .min_filter = gpu::FilterMode::Linear,
                                    .mipmap_filter = gpu::FilterMode::Nearest});
  // A single white pixel stands in until a skin is set, so there is a texture group to bind from
  // the start. This needs the texture layout and sampler made above.
  set_texture(gpu, texture::Image::solid(1, 1, {255, 255, 255, 255}));
  rebuild_palette_group(gpu);
  shader_ = device.create_shader_module(
      "skinned.wgsl", std::string(shader_source("skinned.glsl").value_or(std::string_view{})));
}

void Skinned::set_texture(const Gpu& gpu, const texture::Image& image) {
  set_skin(gpu, upload_skin(gpu, image));
}

// A bind group is tied to the view it was made with, so a new skin needs a new group. Taking a
// view lets several models use one upload.
void Skinned::set_skin(const Gpu& gpu, std::shared_ptr<gpu::TextureView> skin) {
  skin_ = std::move(skin);
  texture_group_ = gpu.device->create_bind_group({.label = "skinned-texture",
                                                  .layout = texture_layout_,
                                                  .entries = {{0, skin_}, {1, sampler_}}});
}

// Must run after every replacement of `palette_`; the old group would go on pointing at the old
// buffer.
void Skinned::rebuild_palette_group(const Gpu& gpu) {
  palette_group_ = gpu.device->create_bind_group({.label = "skinned-palette",
                                                  .layout = palette_layout_,
                                                  .entries = {{0, gpu::BufferBinding{palette_}}}});
}

void Skinned::prepare(const Gpu& gpu, std::span<const Figure> figures) {
  staged_.clear();
  matrices_.clear();
  for (const Figure& f : figures) {
    // Read before the pose is appended, so it is the index of this figure's first matrix. Three
    // figures of 20 joints get 0, 20 and 40.
    const auto base = static_cast<std::uint32_t>(matrices_.size());
    pose_into(*model_, f, matrices_);
    staged_.push_back({.offset = {f.position[0], f.position[1], f.position[2], 0},
                       .placement = {f.yaw, std::bit_cast<float>(base), f.tilt, f.half_height},
                       .light = f.light,
                       .tint = {f.tint[0], f.tint[1], f.tint[2], 1}});
  }
  gpu::Device& device = *gpu.device;
  // The buffers grow and never shrink. Losing the old contents does no harm, as the whole frame is
  // written below, and no bind group refers to the instance buffer.
  if (staged_.size() > instance_capacity_) {
    instance_capacity_ = grown(staged_.size());
    instances_ = device.create_buffer({.label = "skinned-instances",
                                       .size = instance_capacity_ * sizeof(Instance),
                                       .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  }
  if (matrices_.size() > palette_capacity_) {
    palette_capacity_ = grown(matrices_.size());
    palette_ = device.create_buffer({.label = "skinned-palette",
                                     .size = palette_capacity_ * kMatrixBytes,
                                     .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
    rebuild_palette_group(gpu);
  }
  // With no figures the buffers keep old data, but `prepared_` becomes 0 and `draw_first` returns
  // early.
  if (!staged_.empty()) {
    gpu.queue->write_buffer(*instances_, 0, bytes_of(std::span<const Instance>(staged_)));
    gpu.queue->write_buffer(*palette_, 0, bytes_of(std::span<const Mat4>(matrices_)));
  }
  prepared_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(staged_.size(), std::numeric_limits<std::uint32_t>::max()));
}

void Skinned::draw_first(gpu::RenderPass& pass, std::uint32_t n) const {
  // Asking for more than was prepared draws just the prepared ones, so stale instances past the
  // end are not reached.
  const std::uint32_t count = std::min(n, prepared_);
  if (count == 0 || index_count_ == 0) return;
  // Sets groups 2 and 3 only; the pipeline and the lower groups are the caller's to bind before
  // this.
  pass.set_bind_group(2, palette_group_);
  pass.set_bind_group(3, texture_group_);
  pass.set_vertex_buffer(0, vertices_);
  pass.set_vertex_buffer(1, instances_);
  pass.set_index_buffer(indices_, gpu::IndexFormat::Uint32);
  pass.draw_indexed(index_count_, count);
}

std::shared_ptr<gpu::RenderPipeline> colour_pipeline(
    const Gpu& gpu, const Skinned& skinned,
    const std::shared_ptr<gpu::BindGroupLayout>& frame_layout, std::uint8_t render_mode,
    gpu::TextureFormat format) {
  if (gpu.device == nullptr || frame_layout == nullptr) return nullptr;
  // Wireframe needs both the mode and the device's support; otherwise the figures are drawn
  // filled. Lines are drawn without culling so that edges on the far side show.
  const bool wireframe = render_mode == kRenderWireframe && gpu.wireframe_capable;
  // The place in the list is the group number: group 1 is left empty so that the palette and the
  // texture land on 2 and 3, where `draw_first` binds them.
  auto layout = gpu.device->create_pipeline_layout(
      "skinned-layout",
      {frame_layout, nullptr, skinned.palette_layout(), skinned.texture_layout()});
  if (!palette_fits(gpu, *layout, kColourPaletteSlot)) return nullptr;
  return create(
      gpu, {.label = "skinned",
            .layout = std::move(layout),
            .module = skinned.shader(),
            .vertex_entry = "vertex_main",
            .fragment_entry = "fragment_main",
            .buffers = {vertex_layout(), instance_layout()},
            .primitive = {.topology = gpu::Topology::TriangleList,
                          .cull = wireframe ? gpu::CullMode::None : gpu::CullMode::Back,
                          .polygon = wireframe ? gpu::PolygonMode::Line : gpu::PolygonMode::Fill},
            .depth = kDepth,
            .targets = {{.format = format}}});
}

std::shared_ptr<gpu::RenderPipeline> shadow_pipeline(
    const Gpu& gpu, const Skinned& skinned,
    const std::shared_ptr<gpu::BindGroupLayout>& cascade_layout) {
  if (gpu.device == nullptr || cascade_layout == nullptr) return nullptr;
  // The palette stays at group 2 here too, so `draw_first` can serve both pipelines; the cascade
  // matrix takes group 1.
  auto layout = gpu.device->create_pipeline_layout(
      "skinned-shadow-layout", {nullptr, cascade_layout, skinned.palette_layout()});
  if (!palette_fits(gpu, *layout, kShadowPaletteSlot)) return nullptr;
  return create(
      gpu, {.label = "skinned-shadow",
            .layout = std::move(layout),
            .module = skinned.shader(),
            .vertex_entry = "vertex_shadow",
            .fragment_entry = "",
            .buffers = {vertex_layout(), instance_layout()},
            .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::None},
            .depth = kDepth,
            .targets = {}});
}

// The humanoid is built first, because the pipeline takes its shader and layouts. Named models can
// use the same pipeline since every `Skinned` builds its layouts from the same entries.
Bodies::Bodies(const Gpu& gpu, const std::shared_ptr<gpu::BindGroupLayout>& frame_layout,
               std::uint8_t render_mode, gpu::TextureFormat format)
    : render_mode_(render_mode), humanoid_(gpu, orrvik_core::model::humanoid::humanoid()) {
  colour_ = colour_pipeline(gpu, humanoid_, frame_layout, render_mode, format);
}

Bodies::~Bodies() {
  colour_.reset();
  shadow_.reset();
  models_.clear();
}

void Bodies::release_humanoid() {
  // The local takes over the humanoid and is destroyed as the function returns, which lets go of
  // what it holds without waiting for `Bodies` to be destroyed.
  const Skinned gone = std::move(humanoid_);
}

void Bodies::add_model(const Gpu& gpu, const std::string& name, std::shared_ptr<const Model> model,
                       float scale) {
  if (model == nullptr) return;
  Skinned made(gpu, std::move(model), scale);
  // A texture set before its model arrives is kept under the name and picked up here, so the two
  // calls may come in either order. Each image in `textures_` has an entry in `skins_`, which `at`
  // relies on.
  if (const auto texture = textures_.find(name); texture != textures_.end()) {
    made.set_skin(gpu, skins_.at(texture->second.get()).view);
  }
  models_.insert_or_assign(name, std::move(made));
}

// `users` counts the model names that use the image; the upload is dropped when the last one lets
// go.
void Bodies::release_skin(const texture::Image* image) {
  const auto upload = skins_.find(image);
  if (upload != skins_.end() && --upload->second.users == 0) skins_.erase(upload);
}

void Bodies::set_model_texture(const Gpu& gpu, const std::string& name,
                               std::shared_ptr<const texture::Image> image) {
  if (image == nullptr) return;
  // Uploads are keyed by the image's address. `textures_` shares ownership of each image, so an
  // address cannot pass to another image while its entry stands.
  Upload& upload = skins_[image.get()];
  if (upload.view == nullptr) upload.view = upload_skin(gpu, *image);
  // Counted before the old image is released. Setting the same image again then goes from 1 to 2
  // and back to 1; releasing first would reach 0 and erase the upload still in use.
  ++upload.users;
  const auto [texture, added] = textures_.try_emplace(name, image);
  if (!added) {
    release_skin(texture->second.get());
    texture->second = std::move(image);
  }
  if (const auto model = models_.find(name); model != models_.end()) {
    model->second.set_skin(gpu, upload.view);
  }
}

void Bodies::drop_model(const std::string& name) {
  models_.erase(name);
  if (const auto texture = textures_.find(name); texture != textures_.end()) {
    // The release needs the image's address from the entry, so it comes before the entry is
    // erased.
    release_skin(texture->second.get());
    textures_.erase(texture);
  }
}

void Bodies::clear_models() {
  // Every name goes at once, so the user counts need no unwinding. The humanoid and its skin stay.
  models_.clear();
  textures_.clear();
  skins_.clear();
}

void Bodies::prepare(const Gpu& gpu, const render::Figures& figures, std::size_t tail,
                     const Culling& culling) {
  const auto& humans = figures.humanoids;
  // The last `tail` humanoids skip culling: 10 with a tail of 1 gives 9 tested. A tail longer than
  // the list gives 0 instead of wrapping below zero.
  const std::size_t tested = humans.size() - std::min(tail, humans.size());
  humanoid_.prepare(
      gpu, choose(humans, tested, humanoid_.radius(), culling.on, culling.camera, culling.extra));
  for (auto& [name, skinned] : models_) {
    const auto listed = figures.by_model.find(name);
    if (listed == figures.by_model.end()) {
      // Preparing an empty list sets the count to 0; without it the model would go on drawing the
      // figures of an earlier frame.
      skinned.prepare(gpu, {});
      continue;
    }
    // Named models are culled whatever `culling.on` says, and none of them is exempt. Figures
    // listed under a name that was never added are not visited.
    skinned.prepare(gpu, choose(listed->second, listed->second.size(), skinned.radius(), true,
                                culling.camera, culling.extra));
  }
}

// Looks at the counts left by the last `prepare`, so `draw_shadow` can return before touching the
// pass.
bool Bodies::any_figure() const {
  if (humanoid_.prepared() > 0) return true;
  return std::ranges::any_of(models_, [](const auto& m) { return m.second.prepared() > 0; });
}

// The pipeline is passed in, so one from `colour_variant` can be used for a target of another
// format. The frame's group 0 must already be bound.
void Bodies::draw_colour(gpu::RenderPass& pass,
                         const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                         bool skip_last) const {
  if (pipeline == nullptr) return;
  pass.set_pipeline(pipeline);
  for (const auto& [name, skinned] : models_) skinned.draw_first(pass, skinned.prepared());
  const std::uint32_t humans = humanoid_.prepared();
  // Leaves the last prepared humanoid out of this pass alone; `draw_shadow` still draws it. The
  // check for zero keeps the unsigned count from wrapping.
  humanoid_.draw_first(pass, skip_last && humans > 0 ? humans - 1 : humans);
}

void Bodies::draw_shadow(gpu::RenderPass& pass,
                         const std::shared_ptr<gpu::BindGroup>& cascade) const {
  if (shadow_ == nullptr || !any_figure()) return;
  pass.set_pipeline(shadow_);
  // Group 1 is where `shadow_pipeline` places the cascade's matrix.
  pass.set_bind_group(1, cascade);
  for (const auto& [name, skinned] : models_) skinned.draw_first(pass, skinned.prepared());
  humanoid_.draw_first(pass, humanoid_.prepared());
}

void Bodies::set_cascades(const Gpu& gpu,
                          const std::shared_ptr<gpu::BindGroupLayout>& cascade_layout) {
  // A null layout drops the pipeline, and `draw_shadow` then does nothing until cascades are set
  // again.
  shadow_ = cascade_layout ? shadow_pipeline(gpu, humanoid_, cascade_layout) : nullptr;
}

std::shared_ptr<gpu::RenderPipeline> Bodies::colour_variant(
    const Gpu& gpu, const std::shared_ptr<gpu::BindGroupLayout>& frame_layout,
    gpu::TextureFormat format) const {
  // Keeps the render mode given at construction and leaves `colour_` as it is; the caller holds
  // the result.
  return colour_pipeline(gpu, humanoid_, frame_layout, render_mode_, format);
}

}  // namespace client::render::skinned
