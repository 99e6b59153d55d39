// Lightning strokes: the segments of a bolt's path that show at its age, placed relative
// to the camera and lit by the bolt's brightness. And the pass that draws them.
#include "client/render/lightning.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/render/chunk_meshes.h"
#include "client/render/world_pipeline.h"
#include "core/world/lightning.h"

namespace client::render::lightning {

// Appends to `out` without clearing it, so several bolts can gather in one list and the caller
// empties it between frames. Width and colour both fall with a segment's weight, but width only
// down to half: at brightness 0.8 and weight 0.5 the colour is scaled by 0.4 and the width by
// 0.75.
void strokes(const orrvik_core::lightning::Lightning& bolt,
             std::span<const orrvik_core::lightning::Segment> path, const Vec3& offset, float ticks,
             std::vector<Stroke>& out) {
  const float b = orrvik_core::lightning::brightness(bolt, ticks);
  // Written as a negated comparison so that a NaN brightness also yields no strokes; the same form
  // below drops single segments.
  if (!(b > 0.0f)) return;
  for (const orrvik_core::lightning::Segment& segment : path) {
    const float light = b * segment.weight;
    if (!(light > 0.0f)) continue;
    out.push_back(
        {{segment.start[0] + offset[0], segment.start[1] + offset[1], segment.start[2] + offset[2]},
         {segment.end[0] + offset[0], segment.end[1] + offset[1], segment.end[2] + offset[2]},
         bolt.width * (0.5f + 0.5f * segment.weight),
         {bolt.colour[0] * light, bolt.colour[1] * light, bolt.colour[2] * light}});
  }
}

// The layout has to match the three Float32x4 attributes at offsets 0, 16 and 32 in `pipeline`.
// The width rides in the fourth float of the first vector, and the other two fourth floats are
// padding.
Record record_of(const Stroke& stroke) {
  return {{stroke.from[0], stroke.from[1], stroke.from[2], stroke.width},
          {stroke.to[0], stroke.to[1], stroke.to[2], 0},
          {stroke.colour[0], stroke.colour[1], stroke.colour[2], 0}};
}

ViewBlock view_block(float yaw, float pitch, float fov, const Mat4& view_projection,
                     std::uint32_t height) {
  const math::Vec3 right = math::normalise(math::cross(forward(yaw, pitch), {0, 1, 0}));
  // A height of 0 counts as one row, and the epsilon below keeps the divisor above zero.
  const float rows = static_cast<float>(std::max<std::uint32_t>(height, 1));
  const float span =
      2.0f / std::max(rows / std::tan(fov / 2), std::numeric_limits<float>::epsilon());
  return {view_projection, {right[0], right[1], right[2], span}};
}

// Strokes are tested against the depth buffer but do not write it, so terrain hides them while
// they never hide one another. Culling is off, so triangles show whichever way they wind.
std::shared_ptr<gpu::RenderPipeline> pipeline(const Gpu& gpu, const gpu::ShaderModule& shader,
                                              const std::shared_ptr<gpu::PipelineLayout>& layout,
                                              gpu::TextureFormat format) {
  // Source plus destination gives the same sum in any order, so strokes need no sorting.
  constexpr gpu::BlendComponent kAdd{gpu::BlendFactor::One, gpu::BlendFactor::One,
                                     gpu::BlendOperation::Add};
  return create_pipeline(
      gpu, {.label = "lightning",
            .layout = layout,
            .module = std::make_shared<gpu::ShaderModule>(shader.label(), shader.source()),
            .vertex_entry = "vertex_main",
            .fragment_entry = "fragment_main",
            .buffers = {{static_cast<std::uint32_t>(kRecordBytes),
                         gpu::VertexStepMode::Instance,
                         {{gpu::VertexFormat::Float32x4, 0, 0},
                          {gpu::VertexFormat::Float32x4, 16, 1},
                          {gpu::VertexFormat::Float32x4, 32, 2}}}},
            .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::None},
            .depth = gpu::DepthState{.format = gpu::TextureFormat::Depth32Float,
                                     .write = false,
                                     .compare = gpu::CompareFunction::Less},
            .targets = {{.format = format,
                         .blend = gpu::BlendState{.color = kAdd, .alpha = kAdd},
                         .write_mask = 0x7}}});
}

// Without a device every resource stays null, and the later methods check for that before touching
// the queue or the pass.
GpuPass::GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format)
    : gpu_(std::move(gpu)) {
  if (gpu_.device == nullptr) return;
  gpu::Device& device = *gpu_.device;
  const auto shader = shader_module(gpu_, "lightning.glsl", "lightning.wgsl");
  layout_ = device.create_bind_group_layout(
      {.label = "lightning-bind-layout",
       .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}});
  const auto pipeline_layout = device.create_pipeline_layout("lightning-pipeline-layout", {layout_});
  view_buffer_ = device.create_buffer(
      {.label = "lightning-view", .size = kViewBytes, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  // Sized once for `kCapacity` records and never regrown, which is why `set` must cap its count.
  instances_ = device.create_buffer({.label = "lightning",
                                     .size = std::uint64_t{kCapacity} * kRecordBytes,
                                     .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  group_ = device.create_bind_group(
      {.label = "lightning", .layout = layout_, .entries = {{0, gpu::BufferBinding{view_buffer_}}}});
  // A pipeline is tied to its target's colour format, hence one for the surface and one for the
  // post chain.
  pipelines_[0] = lightning::pipeline(
      gpu_, *shader, pipeline_layout, surface_format.value_or(gpu::TextureFormat::Rgba8UnormSrgb));
  pipelines_[1] =
      lightning::pipeline(gpu_, *shader, pipeline_layout, graph::kPostFormat);
}

// Replaces the previous strokes; those past `kCapacity` are dropped from the end of the list.
void GpuPass::set(std::span<const Stroke> strokes) {
  const std::size_t n = std::min<std::size_t>(strokes.size(), kCapacity);
  staged_.resize(n);
  for (std::size_t i = 0; i < n; ++i) staged_[i] = record_of(strokes[i]);
  count_ = static_cast<std::uint32_t>(n);
  // An empty list leaves old records in the buffer, which is harmless because `count_` is already
  // 0 and `draw` stops on it.
  if (n == 0 || instances_ == nullptr) return;
  gpu_.queue->write_buffer(*instances_, 0, bytes_of(std::span<const Record>(staged_)));
  ++writes_;
}

// Call after `set` and before `draw`: with no strokes staged it returns early and the view block
// keeps its old contents.
void GpuPass::prepare(const Camera& camera, const Mat4& view_projection, std::uint32_t height) {
  if (count_ == 0) return;
  view_ = view_block(camera.yaw, camera.pitch, camera.fov_y, view_projection, height);
  if (view_buffer_ == nullptr) return;
  gpu_.queue->write_buffer(*view_buffer_, 0,
                           {reinterpret_cast<const std::uint8_t*>(&view_), kViewBytes});
  ++writes_;
}

void GpuPass::draw(gpu::RenderPass& pass, int variant) const {
  const auto& use = pipeline(variant);
  if (count_ == 0 || use == nullptr) return;
  pass.set_pipeline(use);
  pass.set_bind_group(0, group_);
  pass.set_vertex_buffer(0, instances_);
  // The only vertex buffer steps per instance, so the 12 vertices (four triangles) of a stroke all
  // read the same record and differ only by vertex index.
  pass.draw(12, count_);
}

}  // namespace client::render::lightning
