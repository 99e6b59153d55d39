/*
 * Turns cells and chunks into line-list vertices on the CPU, uploads them to two fixed buffers and
 * draws them. Both setters follow one path: clear the kept list, fill it through `push_boxes` up
 * to the buffer's capacity, take the count from it, then write it. `draw` relies on those counts
 * alone, so the setters must run before it in a frame whose boxes or camera have changed. The
 * vertices are relative to the camera, and so go stale as it moves.
 */
#include "client/render/selection.h"

#include <algorithm>

#include "client/render/chunk_meshes.h"

namespace client::render {

void push_box_edges(std::vector<Vec3>& lines, const Vec3& corner, float side) {
  const auto [x, y, z] = corner;
  const float X = x + side, Y = y + side, Z = z + side;
  // Corners 0 to 3 go round the square at the lower y and 4 to 7 repeat it at the upper one, so
  // corner i + 4 stands directly above corner i. The edge table below depends on this order.
  const std::array<Vec3, 8> c{{{x, y, z},
                               {X, y, z},
                               {X, y, Z},
                               {x, y, Z},
                               {x, Y, z},
                               {X, Y, z},
                               {X, Y, Z},
                               {x, Y, Z}}};
  static constexpr std::array<std::array<std::uint8_t, 2>, 12> kEdges{{{0, 1},
                                                                        {1, 2},
                                                                        {2, 3},
                                                                        {3, 0},
                                                                        {4, 5},
                                                                        {5, 6},
                                                                        {6, 7},
                                                                        {7, 4},
                                                                        {0, 4},
                                                                        {1, 5},
                                                                        {2, 6},
                                                                        {3, 7}}};
  for (const auto& [a, b] : kEdges) {
    lines.push_back(c[a]);
    lines.push_back(c[b]);
  }
}

void push_boxes(std::vector<Vec3>& lines, std::span<const Vec3> corners, float side,
                std::size_t capacity) {
  for (const Vec3& corner : corners) {
    // A list that is already full stops the loop before another cube is built, so the work is
    // bounded by the capacity and not by the number of corners.
    if (lines.size() >= capacity) break;
    push_box_edges(lines, corner, side);
    // Trims a cube that ran over: with a capacity of 30 the second cube brings the list to 48
    // vertices and 18 are dropped. Both capacities used here are multiples of 24, so from an empty
    // list the cut falls between whole cubes.
    if (lines.size() >= capacity) lines.resize(capacity);
  }
}

std::vector<Vec3> chunk_corners(std::span<const VisibilityEntry> visible,
                                const std::array<std::int32_t, 3>& camera_chunk,
                                const std::array<float, 3>& camera_offset) {
  std::vector<Vec3> out;
  out.reserve(visible.size());
  for (const VisibilityEntry& e : visible) {
    // The factor 3 below converts to cells, the unit of `kChunkCells`: a corner at (16, 0, -16)
    // becomes (48, 0, -48), exactly one chunk side away on x and z.
    const math::Vec3 lo =
        camera_relative({e.chunk[0], e.chunk[1], e.chunk[2]}, camera_chunk, camera_offset);
    out.push_back({lo[0] * 3, lo[1] * 3, lo[2] * 3});
  }
  return out;
}

std::shared_ptr<gpu::ShaderModule> selection_shader(const Gpu& gpu) {
  return shader_module(gpu, "selection.glsl", "selection.wgsl");
}

std::shared_ptr<gpu::RenderPipeline> build_selection_pipeline(const Gpu& gpu,
                                                              const gpu::ShaderModule& shader,
                                                              BindLayouts layouts,
                                                              gpu::TextureFormat format) {
  // The vertex layout is one tightly packed position at offset 0, so its stride has to stay equal
  // to the size of `Vec3`. Face culling is off, as lines have no facing.
  return create_pipeline(
      gpu, {.label = "selection",
            .layout = layout_of(gpu, "selection-pipeline-layout", layouts),
            .module = std::make_shared<gpu::ShaderModule>(shader.label(), shader.source()),
            .vertex_entry = "vertex_main",
            .fragment_entry = "fragment_main",
            .buffers = {{static_cast<std::uint32_t>(kLineVertexBytes),
                         gpu::VertexStepMode::Vertex,
                         {{gpu::VertexFormat::Float32x3, 0, 0}}}},
            .primitive = {.topology = gpu::Topology::LineList, .cull = gpu::CullMode::None},
            .depth = gpu::DepthState{.format = gpu::TextureFormat::Depth32Float,
                                     .write = false,
                                     .compare = gpu::CompareFunction::LessEqual},
            .targets = {{.format = format}}});
}

// The resets are spelled out because members would otherwise be destroyed in reverse order of
// declaration, borders first and pipeline last.
Lines::~Lines() {
  pipeline_.reset();
  selection_.reset();
  borders_.reset();
}

Lines::Lines(const Gpu& gpu, BindLayouts world, gpu::TextureFormat format) : gpu_(gpu) {
  shader_ = selection_shader(gpu_);
  // Without a device the pipeline and both buffers stay null. The setters still fill their lists
  // and counts, since `write` skips a null buffer.
  if (gpu_.device == nullptr) return;
  pipeline_ = build_selection_pipeline(gpu_, *shader_, world, format);
  // Sized for the same capacity that cuts the list, 768 × 12 = 9216 bytes, so a write from offset
  // 0 always fits. Raising one limit without the other would break that.
  selection_ = gpu_.device->create_buffer({.label = "selection",
                                           .size = kSelectionCapacity * kLineVertexBytes,
                                           .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  borders_ = gpu_.device->create_buffer({.label = "chunk-borders",
                                         .size = kChunkBorderCapacity * kLineVertexBytes,
                                         .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
}

void Lines::write(const std::shared_ptr<gpu::Buffer>& buffer, const std::vector<Vec3>& lines) {
  // An empty list leaves the old vertices in the buffer, which is harmless because its count is
  // then 0 and `draw` passes over it.
  if (lines.empty() || buffer == nullptr) return;
  gpu_.queue->write_buffer(*buffer, 0, bytes_of(std::span<const Vec3>(lines)));
  ++writes_;
}

void Lines::set_selection(std::span<const Vec3> cells) {
  selection_lines_.clear();
  push_boxes(selection_lines_, cells, 1.0f, kSelectionCapacity);
  selection_count_ = static_cast<std::uint32_t>(selection_lines_.size());
  write(selection_, selection_lines_);
}

std::uint32_t Lines::set_borders(bool on, std::span<const VisibilityEntry> visible,
                                 const std::array<std::int32_t, 3>& camera_chunk,
                                 const std::array<float, 3>& camera_offset) {
  border_lines_.clear();
  if (on) {
    // More chunks than the cap holds are never looked at.
    constexpr std::size_t kBoxes = kChunkBorderCapacity / 24;
    // The minimum keeps `first` within the span. Of 600 visible chunks 513 corners are computed,
    // and `push_boxes` stops after 512 cubes, at 12288 vertices.
    const auto corners =
        chunk_corners(visible.first(std::min(visible.size(), kBoxes + 1)), camera_chunk,
                      camera_offset);
    push_boxes(border_lines_, corners, kChunkCells, kChunkBorderCapacity);
  }
  // With borders off the list is empty, so the count drops to 0 and nothing is uploaded.
  border_count_ = static_cast<std::uint32_t>(border_lines_.size());
  write(borders_, border_lines_);
  return border_count_;
}

void Lines::draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::BindGroup>& world,
                 const std::shared_ptr<gpu::RenderPipeline>& pipeline) const {
  const auto& use = pipeline;
  // The pipeline comes from the caller, not from `pipeline_`, because it has to match the format
  // of the target that `pass` draws into.
  if (use == nullptr || world == nullptr) return;
  if (selection_count_ > 0) {
    pass.set_bind_group(0, world);
    pass.set_pipeline(use);
    pass.set_vertex_buffer(0, selection_);
    pass.draw(selection_count_);
  }
  // Pipeline and bind group are set again here, since the outline's block may have been skipped.
  if (border_count_ > 0) {
    pass.set_pipeline(use);
    pass.set_bind_group(0, world);
    pass.set_vertex_buffer(0, borders_);
    pass.draw(border_count_);
  }
}

}  // namespace client::render
