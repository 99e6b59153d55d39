/*
 * Draws the blob shadows as instanced flat tiles. A call to set converts the frame's tiles,
 * uploads them to one fixed buffer and records their count; draw then issues that many instances
 * with the pipeline for the chosen target. The count and the buffer are what the two share, so set
 * has to come before the draw that should show its tiles.
 */
#include "client/render/blob.h"

#include <algorithm>

#include "client/render/chunk_meshes.h"

namespace client::render {

// The order of the eight floats must agree with the two vertex attributes of the pipeline, at byte
// offsets 0 and 16, and with the shader.
BlobInstance blob_instance(const BlobTile& tile) {
  return {{tile.position[0], tile.position[1], tile.position[2], tile.falloff},
          {tile.half_size, tile.alpha, tile.offset[0], tile.offset[1]}};
}

std::shared_ptr<gpu::RenderPipeline> build_blob_pipeline(const Gpu& gpu,
                                                         const gpu::ShaderModule& shader,
                                                         BindLayouts layouts,
                                                         gpu::TextureFormat format) {
  // Tiles are tested against the terrain's depth but write none, so overlapping tiles do not hide
  // each other. Without culling they show from both sides.
  return create_pipeline(
      gpu, {.label = "blob",
            .layout = layout_of(gpu, "blob-pipeline-layout", layouts),
            .module = std::make_shared<gpu::ShaderModule>(shader.label(), shader.source()),
            .vertex_entry = "vertex_main",
            .fragment_entry = "fragment_main",
            .buffers = {{static_cast<std::uint32_t>(kBlobBytes),
                         gpu::VertexStepMode::Instance,
                         {{gpu::VertexFormat::Float32x4, 0, 0},
                          {gpu::VertexFormat::Float32x4, 16, 1}}}},
            .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::None},
            .depth = gpu::DepthState{.format = gpu::TextureFormat::Depth32Float,
                                     .write = false,
                                     .compare = gpu::CompareFunction::Less},
            // Alpha stays as it was: only the colour darkens.
            .targets = {{.format = format, .blend = gpu::kAlphaBlending, .write_mask = 0x7}}});
}

Blobs::Blobs(const Gpu& gpu, BindLayouts world, gpu::TextureFormat surface) : gpu_(gpu) {
  // The buffer and pipelines stay null here, which set and draw check for before using the GPU.
  if (gpu_.device == nullptr) return;
  const auto shader = shader_module(gpu_, "blob.glsl", "blob.wgsl");
  buffer_ = gpu_.device->create_buffer({.label = "blob-shadows",
                                        .size = std::uint64_t{kBlobCapacity} * kBlobBytes,
                                        .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  pipelines_[0] = build_blob_pipeline(gpu_, *shader, world, surface);
  pipelines_[1] = build_blob_pipeline(gpu_, *shader, world, graph::kPostFormat);
}

void Blobs::set(std::span<const BlobTile> tiles) {
  // Tiles past the capacity are dropped: of 5000, the first 4096 are kept. They fill 4096 * 32 =
  // 131072 bytes, exactly the buffer's size.
  const std::size_t n = std::min<std::size_t>(capacity_, tiles.size());
  staged_.resize(n);
  for (std::size_t i = 0; i < n; ++i) staged_[i] = blob_instance(tiles[i]);
  // Updated before the early return, or an empty list would leave the previous frame's tiles being
  // drawn.
  count_ = static_cast<std::uint32_t>(n);
  if (n == 0 || buffer_ == nullptr) return;
  gpu_.queue->write_buffer(*buffer_, 0, bytes_of(std::span<const BlobInstance>(staged_)));
  ++writes_;
}

void Blobs::draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::BindGroup>& world,
                 int variant) const {
  const auto& use = pipeline(variant);
  // A pipeline that could not be built is null, and the shadows are then left out of the pass.
  if (count_ == 0 || use == nullptr || world == nullptr) return;
  pass.set_pipeline(use);
  pass.set_bind_group(0, world);
  pass.set_vertex_buffer(0, buffer_);
  pass.draw(6, count_);
}

}  // namespace client::render
