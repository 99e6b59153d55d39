// The selection outline and the chunk borders: line lists of box edges in camera-relative
// cells, built here on the CPU and drawn with the "selection" pipeline (shaders/
// selection.glsl, "selection.wgsl"), less-or-equal against depth without writing it, so an
// outline lying exactly on a block face shows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"
#include "client/render/visibility.h"
#include "client/render/world_pipeline.h"

namespace client::render {

inline constexpr std::uint32_t kSelectionCapacity = 768;       // vertices: 32 cells
inline constexpr std::uint32_t kChunkBorderCapacity = 12'288;  // vertices: 512 chunks
inline constexpr std::uint64_t kLineVertexBytes = 12;          // three f32
inline constexpr float kChunkCells = 48;                       // a chunk's side in cells

/// Appends the twelve edges of the cube with minimum corner `corner` and side `side` as 24
/// vertices: the bottom square c0-c1, c1-c2, c2-c3, c3-c0, the top square c4-c5 … c7-c4,
/// then the uprights c0-c4, c1-c5, c2-c6, c3-c7.
void push_box_edges(std::vector<Vec3>& lines, const Vec3& corner, float side);

/// Appends a cube of side `side` for each of `corners` in order; once `lines` holds
/// `capacity` vertices or more it is cut to exactly `capacity` and no further cube is
/// added.
void push_boxes(std::vector<Vec3>& lines, std::span<const Vec3> corners, float side,
                std::size_t capacity);

/// The minimum corners, in camera-relative cells, of the chunks of `visible` in list order.
std::vector<Vec3> chunk_corners(std::span<const VisibilityEntry> visible,
                                const std::array<std::int32_t, 3>& camera_chunk,
                                const std::array<float, 3>& camera_offset);

/// The shader module "selection.wgsl".
std::shared_ptr<gpu::ShaderModule> selection_shader(const Gpu& gpu);

/// The pipeline "selection" (layout "selection-pipeline-layout" of `layouts`, the world
/// pass's bind layout): a line list of 12-byte vertices, depth less-or-equal without
/// writes, one unblended target of `format`. Null when it cannot be built.
std::shared_ptr<gpu::RenderPipeline> build_selection_pipeline(const Gpu& gpu,
                                                              const gpu::ShaderModule& shader,
                                                              BindLayouts layouts,
                                                              gpu::TextureFormat format);

/// The renderer's line state: the kept shader module (the post chain builds its own
/// pipeline from it), the surface-format pipeline, and the fixed buffers "selection" and
/// "chunk-borders", which never grow.
class Lines {
 public:
  /// Builds the module, the pipeline for `format` on `world` and both buffers; without a
  /// device it keeps only the counts.
  Lines(const Gpu& gpu, BindLayouts world, gpu::TextureFormat format);
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  /// Releases the pipeline, then the selection's buffer, then the borders'.
  ~Lines();

  /// The outline of `cells` (each a cell's minimum corner, camera-relative cells), cut at
  /// `kSelectionCapacity` vertices; written only when there is something to draw.
  void set_selection(std::span<const Vec3> cells);
  /// The borders of the chunks of `visible` (their 48-cell cubes), cut at
  /// `kChunkBorderCapacity` vertices; `on` false draws none. Answers the count.
  std::uint32_t set_borders(bool on, std::span<const VisibilityEntry> visible,
                            const std::array<std::int32_t, 3>& camera_chunk,
                            const std::array<float, 3>& camera_offset);

  /// The outline, then the borders, each when it has vertices, with `pipeline` (the
  /// surface's or the post chain's; none draws nothing) and `world` as group 0.
  void draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::BindGroup>& world,
            const std::shared_ptr<gpu::RenderPipeline>& pipeline) const;

  const std::shared_ptr<gpu::ShaderModule>& shader() const { return shader_; }
  const std::shared_ptr<gpu::RenderPipeline>& pipeline() const { return pipeline_; }
  const std::shared_ptr<gpu::Buffer>& selection_buffer() const { return selection_; }
  const std::shared_ptr<gpu::Buffer>& border_buffer() const { return borders_; }
  std::uint32_t selection_count() const { return selection_count_; }
  std::uint32_t border_count() const { return border_count_; }
  /// The vertices of the last `set_selection` and `set_borders`.
  const std::vector<Vec3>& selection_vertices() const { return selection_lines_; }
  const std::vector<Vec3>& border_vertices() const { return border_lines_; }
  /// Queue writes made since construction.
  std::uint64_t writes() const { return writes_; }

 private:
  void write(const std::shared_ptr<gpu::Buffer>& buffer, const std::vector<Vec3>& lines);

  Gpu gpu_;
  std::shared_ptr<gpu::ShaderModule> shader_;
  std::shared_ptr<gpu::RenderPipeline> pipeline_;
  std::shared_ptr<gpu::Buffer> selection_, borders_;
  std::vector<Vec3> selection_lines_, border_lines_;
  std::uint32_t selection_count_ = 0;
  std::uint32_t border_count_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace client::render
