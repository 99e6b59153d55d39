// The first-person viewmodel pass: the arm and what each hand holds, as boxes in view space
// projected by the frame's projection alone and drawn last, over everything, without depth.
// The pieces themselves come from `viewmodel::pieces` (client/render/renderer.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"

namespace client::render::viewmodel {

/// One piece as the viewmodel pipeline reads it, per instance.
struct Record {
  std::array<float, 4> placement{};  // centre (view space); w the roll
  std::array<float, 4> size{};       // half extents; w 0
  Rect uv{};                         // all zero: untextured
  std::array<float, 4> tint{};

  bool operator==(const Record&) const = default;
};
static_assert(sizeof(Record) == 64);

Record record_of(const Piece& piece);

inline constexpr std::uint64_t kRecordBytes = sizeof(Record);
inline constexpr std::uint64_t kInitialPieces = 514;

}  // namespace client::render::viewmodel

namespace client::render {

/// The viewmodel's pipeline, bind group, projection block and growing instance buffer.
class Viewmodel {
 public:
  /// Builds everything for `format`, sampling `atlas` with `sampler`. Failures go to the
  /// device's error handler and leave the pipeline null (nothing is drawn).
  Viewmodel(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
            std::shared_ptr<gpu::Sampler> sampler, gpu::TextureFormat format);

  /// Rebinds the atlas after it changed.
  void set_atlas(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
                 std::shared_ptr<gpu::Sampler> sampler);
  /// Writes `projection` and the pieces, growing the buffer to the next power of two when
  /// they do not fit.
  void prepare(const Gpu& gpu, const Mat4& projection, std::span<const viewmodel::Piece> pieces);
  /// 36 vertices a piece; nothing when there are none.
  void draw(gpu::RenderPass& pass) const;

  const std::shared_ptr<gpu::RenderPipeline>& pipeline() const { return pipeline_; }
  const std::shared_ptr<gpu::BindGroup>& bind_group() const { return group_; }
  const std::shared_ptr<gpu::Buffer>& instances() const { return instances_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint32_t count() const { return count_; }

 private:
  void bind(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
            std::shared_ptr<gpu::Sampler> sampler);

  std::shared_ptr<gpu::RenderPipeline> pipeline_;
  std::shared_ptr<gpu::BindGroupLayout> layout_;
  std::shared_ptr<gpu::BindGroup> group_;
  std::shared_ptr<gpu::Buffer> projection_;
  std::shared_ptr<gpu::Buffer> instances_;
  std::uint64_t capacity_ = viewmodel::kInitialPieces;
  std::uint32_t count_ = 0;
  std::vector<viewmodel::Record> records_;  // reused across frames
};

}  // namespace client::render
