/*
 * Turns a frame's sprites into instance records grouped by picture, then draws each group with one
 * call. `set` sorts and uploads the records, `prepare` writes the camera and fog block, and `draw`
 * walks the batches, so they are needed in that order within a frame. Pictures arrive separately,
 * keyed by hash; a batch whose picture is not held is drawn with the plain pipeline instead.
 * Without a device the sorting and the view block still work, and only the GPU side is left out.
 */
#include "client/render/particle.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "client/render/chunk_meshes.h"
#include "client/render/world_pipeline.h"
#include "client/texture/image.h"

namespace client::render::particle {

namespace {

constexpr gpu::TextureFormat kPictureFormat = gpu::TextureFormat::Rgba8UnormSrgb;

// Byte order, as the element-wise comparison has it, in one call.
struct HashLess {
  bool operator()(const Hash& a, const Hash& b) const {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

Record record_of(const Sprite& s) {
  return {{s.position[0], s.position[1], s.position[2], s.size},
          {s.colour[0], s.colour[1], s.colour[2], s.alpha},
          s.sky};
}

// Both kinds of sprite share this setup and differ in label, layout and fragment entry. The
// attribute offsets 0, 16 and 32 must match the fields that `record_of` fills: position with size,
// colour with alpha, then sky. Depth is tested but not written, so nearer solid surfaces hide
// sprites while sprites do not cut each other out.
std::shared_ptr<gpu::RenderPipeline> build(const Gpu& gpu, const gpu::ShaderModule& shader,
                                           const char* label,
                                           const std::shared_ptr<gpu::PipelineLayout>& layout,
                                           const char* fragment, gpu::TextureFormat format) {
  return create_pipeline(
      gpu, {.label = label,
            .layout = layout,
            .module = std::make_shared<gpu::ShaderModule>(shader.label(), shader.source()),
            .vertex_entry = "vertex_main",
            .fragment_entry = fragment,
            .buffers = {{static_cast<std::uint32_t>(kRecordBytes),
                         gpu::VertexStepMode::Instance,
                         {{gpu::VertexFormat::Float32x4, 0, 0},
                          {gpu::VertexFormat::Float32x4, 16, 1},
                          {gpu::VertexFormat::Float32, 32, 2}}}},
            .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::None},
            .depth = gpu::DepthState{.format = gpu::TextureFormat::Depth32Float,
                                     .write = false,
                                     .compare = gpu::CompareFunction::Less},
            .targets = {{.format = format, .blend = gpu::kAlphaBlending, .write_mask = 0x7}}});
}

}  // namespace

// Builds the two axes that span a sprite facing the camera, and uses the spare fourth components
// for fog values. The field order is the layout the shader reads. With fog off, -1 takes the place
// of `fog.up`, so no separate flag is needed.
ViewBlock view_block(float yaw, float pitch, const Mat4& view_projection, const Fog& fog) {
  const math::Vec3 f = forward(yaw, pitch);
  const math::Vec3 right = math::normalise(math::cross(f, {0, 1, 0}));
  const math::Vec3 up = math::normalise(math::cross(right, f));
  return {view_projection,
          {right[0], right[1], right[2], fog.far},
          {up[0], up[1], up[2], fog.curve},
          {fog.sky_colour[0], fog.sky_colour[1], fog.sky_colour[2], fog.on ? fog.up : -1.0f},
          {fog.cave_fog[0], fog.cave_fog[1], fog.cave_fog[2], 0}};
}

// Sprites past `kCapacity` are dropped from the end, which keeps the upload within the instance
// buffer. Both outputs are cleared first, so empty input leaves them empty and reused vectors keep
// their memory. Sprites without a picture come first, then the pictures in hash order; nothing is
// sorted by distance.
void order(std::span<const Sprite> sprites, std::vector<Record>& records,
           std::vector<Batch>& batches) {
  sprites = sprites.first(std::min<std::size_t>(sprites.size(), kCapacity));
  records.clear();
  batches.clear();
  if (sprites.empty()) return;
  // The distinct pictures in hash order; a sprite's group is its picture's place among them
  // plus one, 0 for none. A counting sort by group keeps equal pictures in their order. An
  // ordered map keeps the lookups logarithmic whatever hashes a server sends.
  std::map<Hash, std::uint32_t, HashLess> pictures;
  // Each sprite points at its picture's rank inside the map, which is filled in only after all
  // pictures are known. Map nodes do not move on insertion, so these pointers stay valid.
  std::vector<std::uint32_t*> slot(sprites.size(), nullptr);
  const Hash* last = nullptr;
  std::uint32_t* last_slot = nullptr;
  for (std::size_t i = 0; i < sprites.size(); ++i) {
    if (!sprites[i].picture) continue;
    const Hash& h = *sprites[i].picture;
    // Sprites of one emitter come together: most lookups repeat the last.
    if (last == nullptr || std::memcmp(last->data(), h.data(), h.size()) != 0) {
      last = &h;
      last_slot = &pictures.try_emplace(h, 0).first->second;
    }
    slot[i] = last_slot;
  }
  std::vector<const Hash*> keys;
  keys.reserve(pictures.size());
  // Walking the map in key order numbers the pictures from 1, and `slot` sees the ranks through
  // its pointers.
  for (auto& [hash, rank] : pictures) {
    keys.push_back(&hash);
    rank = static_cast<std::uint32_t>(keys.size());
  }
  std::vector<std::uint32_t> group(sprites.size());
  // One entry for each group, including group 0, and one more because counts are stored a place to
  // the right. For pictures B, none, A, B with A before B, the groups are 2, 0, 1, 2 and the
  // counts 0, 1, 1, 2.
  std::vector<std::uint32_t> starts(keys.size() + 2, 0);
  for (std::size_t i = 0; i < sprites.size(); ++i) {
    group[i] = slot[i] == nullptr ? 0 : *slot[i];
    ++starts[group[i] + 1];
  }
  // The running sum turns counts into first positions: 0, 1, 1, 2 becomes 0, 1, 2, 4, so group 2
  // covers records 2 and 3.
  for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  // Batches must be taken before the records are placed, as the last loop moves `starts` along.
  // Only group 0 can be empty here, since a picture is in the map because some sprite uses it.
  for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
    const std::uint32_t n = starts[g + 1] - starts[g];
    if (n == 0) continue;
    batches.push_back({g == 0 ? std::nullopt : std::optional<Hash>(*keys[g - 1]), starts[g], n});
  }
  records.resize(sprites.size());
  // `starts` now serves as a write cursor for each group; going through the sprites in order keeps
  // their order within a group.
  for (std::size_t i = 0; i < sprites.size(); ++i) records[starts[group[i]]++] = record_of(sprites[i]);
}

GpuPass::GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format)
    : gpu_(std::move(gpu)) {
  // Leaves every GPU member null, which the other methods test for before they touch the queue.
  if (gpu_.device == nullptr) return;
  gpu::Device& device = *gpu_.device;
  const auto shader = shader_module(gpu_, "particle.glsl", "particle.wgsl");
  layout_ = device.create_bind_group_layout(
      {.label = "particle-bind-layout",
       .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}});
  picture_layout_ = device.create_bind_group_layout(
      {.label = "particle-picture-layout",
       .entries = {{.binding = 0, .type = gpu::BindingType::Texture, .sampler_binding = 1},
                   {.binding = 1, .type = gpu::BindingType::Sampler}}});
  view_buffer_ = device.create_buffer(
      {.label = "particle-view", .size = kViewBytes, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  instances_ = device.create_buffer({.label = "particles",
                                     .size = std::uint64_t{kCapacity} * kRecordBytes,
                                     .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  sampler_ = device.create_sampler({.label = "particle-picture-sampler",
                                    .address_u = gpu::AddressMode::ClampToEdge,
                                    .address_v = gpu::AddressMode::ClampToEdge,
                                    .address_w = gpu::AddressMode::ClampToEdge,
                                    .mag_filter = gpu::FilterMode::Nearest,
                                    .min_filter = gpu::FilterMode::Linear});
  group_ = device.create_bind_group(
      {.label = "particle", .layout = layout_, .entries = {{0, gpu::BufferBinding{view_buffer_}}}});
  // Both layouts have the view block at group 0, so one binding in `draw` serves either pipeline.
  const auto plain_layout = device.create_pipeline_layout("particle-pipeline-layout", {layout_});
  const auto textured_layout =
      device.create_pipeline_layout("particle-textured-layout", {layout_, picture_layout_});
  // The index here is the variant passed to `draw`: 0 for the surface's format, 1 for the post
  // format.
  const std::array<gpu::TextureFormat, 2> formats{
      surface_format.value_or(gpu::TextureFormat::Rgba8UnormSrgb), graph::kPostFormat};
  for (std::size_t v = 0; v < 2; ++v) {
    plain_[v] = build(gpu_, *shader, "particles", plain_layout, "fragment_main", formats[v]);
    textured_[v] =
        build(gpu_, *shader, "particle-textured", textured_layout, "fragment_textured", formats[v]);
  }
}

// With no sprites nothing is uploaded and old instances stay in the buffer, but `draw` stops on
// the empty records.
void GpuPass::set(std::span<const Sprite> sprites) {
  order(sprites, records_, batches_);
  if (records_.empty() || instances_ == nullptr) return;
  gpu_.queue->write_buffer(*instances_, 0, bytes_of(std::span<const Record>(records_)));
  ++writes_;
}

// A hash already held gets the new texture and group. An image with a zero side is stored too, so
// its batch still takes the textured pipeline instead of falling back to plain sprites.
void GpuPass::set_picture(const Gpu& /*gpu*/, const Hash& hash, const texture::Image& image) {
  if (gpu_.device == nullptr) return;
  const std::uint32_t width = std::max<std::uint32_t>(image.width, 1);
  const std::uint32_t height = std::max<std::uint32_t>(image.height, 1);
  auto texture = gpu_.device->create_texture({.label = "particle-picture",
                                              .width = width,
                                              .height = height,
                                              .format = kPictureFormat,
                                              .usage = gpu::kTextureBinding | gpu::kTextureCopyDst});
  // An empty picture stays one clear texel.
  if (image.width > 0 && image.height > 0) {
    gpu_.queue->write_texture(*texture, 0, {}, {width, height, 1}, image.pixels, width * 4);
    ++writes_;
  }
  auto group = gpu_.device->create_bind_group(
      {.label = "particle-picture",
       .layout = picture_layout_,
       .entries = {{0, gpu_.device->create_view(texture)}, {1, sampler_}}});
  pictures_.insert_or_assign(hash, Picture{std::move(texture), std::move(group)});
}

std::shared_ptr<gpu::Texture> GpuPass::picture(const Hash& hash) const {
  const auto it = pictures_.find(hash);
  return it == pictures_.end() ? nullptr : it->second.texture;
}

// Skipped without sprites, so call it after `set`. `view_` is updated even when there is no buffer
// to write it to.
void GpuPass::prepare(const Camera& camera, const Mat4& view_projection, const Fog& fog) {
  if (records_.empty()) return;
  view_ = view_block(camera.yaw, camera.pitch, view_projection, fog);
  if (view_buffer_ == nullptr) return;
  gpu_.queue->write_buffer(*view_buffer_, 0,
                           {reinterpret_cast<const std::uint8_t*>(&view_), kViewBytes});
  ++writes_;
}

void GpuPass::draw(gpu::RenderPass& pass, int variant) const {
  if (records_.empty() || instances_ == nullptr) return;
  const std::size_t v = variant != 0 ? 1 : 0;
  const gpu::RenderPipeline* current = nullptr;
  for (const Batch& batch : batches_) {
    if (batch.count == 0) continue;
    // Looked up at draw time, so a picture that arrives after `set` is used without sorting the
    // sprites again.
    const Picture* shown = nullptr;
    if (batch.picture) {
      const auto it = pictures_.find(*batch.picture);
      if (it != pictures_.end()) shown = &it->second;
    }
    const auto& pipeline = shown != nullptr ? textured_[v] : plain_[v];
    if (pipeline == nullptr) continue;
    if (pipeline.get() != current) {
      pass.set_pipeline(pipeline);
      // The shared view block and instance buffer are bound once, with the first pipeline set.
      if (current == nullptr) {
        pass.set_bind_group(0, group_);
        pass.set_vertex_buffer(0, instances_);
      }
      current = pipeline.get();
    }
    if (shown != nullptr) pass.set_bind_group(1, shown->group);
    // Six vertices make the two triangles of a sprite, and the batch selects its instances: first
    // 2 with count 2 draws records 2 and 3.
    pass.draw(6, batch.count, 0, batch.first);
  }
}

}  // namespace client::render::particle
