// The lightning pass: every lit segment of the frame's bolts as one instance, drawn as a
// glow and a core ribbon (shaders/lightning.glsl, "lightning.wgsl") with additive blending,
// in the world pass in the simple and classic modes and over the fogged image in the
// beautiful one. The strokes themselves are built by `lightning::strokes` (renderer.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/post.h"
#include "client/render/renderer.h"
#include "client/render/uniforms.h"

namespace client::render::lightning {

inline constexpr std::uint32_t kCapacity = 3072;  // segments a frame
inline constexpr std::uint64_t kRecordBytes = 48;
inline constexpr std::uint64_t kViewBytes = 80;

/// One segment as the shader reads it.
struct Record {
  std::array<float, 4> start{};   // xyz; w = core width
  std::array<float, 4> end{};     // xyz; w = 0
  std::array<float, 4> colour{};  // rgb; w = 0

  bool operator==(const Record&) const = default;
};
static_assert(sizeof(Record) == kRecordBytes);

/// The view block: the camera-relative view-projection, then the view's right vector with
/// the blocks one pixel spans one block from the eye in w.
struct ViewBlock {
  Mat4 view_projection{};
  std::array<float, 4> right{};

  bool operator==(const ViewBlock&) const = default;
};
static_assert(sizeof(ViewBlock) == kViewBytes);

Record record_of(const Stroke& stroke);

/// The block for a camera of `yaw`, `pitch` and vertical field of view `fov` (radians) in a
/// frame `height` pixels tall: right = forward × up normalised, or zero looking straight up
/// or down; span = 2 / max(max(height, 1) / tan(fov / 2), f32 epsilon).
ViewBlock view_block(float yaw, float pitch, float fov, const Mat4& view_projection,
                     std::uint32_t height);

/// The pipeline "lightning" for `format` on `layout`: 12 generated vertices per 48-byte
/// instance, additive into red, green and blue, depth less without writes.
std::shared_ptr<gpu::RenderPipeline> pipeline(const Gpu& gpu, const gpu::ShaderModule& shader,
                                              const std::shared_ptr<gpu::PipelineLayout>& layout,
                                              gpu::TextureFormat format);

class GpuPass final : public Pass, public graph::AirAfterFog {
 public:
  /// Builds the module, the layouts, the view and instance buffers, the bind group and the
  /// two pipelines: variant 0 for `surface_format` (RGBA 8-bit sRGB when none), variant 1
  /// for the 16-bit float target. Without a device it keeps only the count.
  GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format);

  /// The first `kCapacity` strokes, written at offset 0; none writes nothing.
  void set(std::span<const Stroke> strokes) override;
  /// Writes the view block, when there is something to draw.
  void prepare(const Camera& camera, const Mat4& view_projection, std::uint32_t height);
  /// 12 vertices × count with pipeline `variant`, when there is something to draw.
  void draw(gpu::RenderPass& pass, int variant) const;
  /// In "air-after-fog": the float variant, when there are segments.
  bool air_any() const override { return count_ > 0; }
  void air_draw(gpu::RenderPass& pass) const override { draw(pass, 1); }

  std::uint32_t count() const { return count_; }
  std::span<const Record> records() const { return {staged_.data(), count_}; }
  const ViewBlock& view() const { return view_; }
  const std::shared_ptr<gpu::RenderPipeline>& pipeline(int variant) const {
    return pipelines_[variant != 0 ? 1 : 0];
  }
  const std::shared_ptr<gpu::Buffer>& instances() const { return instances_; }
  /// Queue writes made since construction.
  std::uint64_t writes() const { return writes_; }

 private:
  Gpu gpu_;
  std::shared_ptr<gpu::Buffer> view_buffer_, instances_;
  std::shared_ptr<gpu::BindGroupLayout> layout_;
  std::shared_ptr<gpu::BindGroup> group_;
  std::array<std::shared_ptr<gpu::RenderPipeline>, 2> pipelines_;
  std::vector<Record> staged_;
  ViewBlock view_{};
  std::uint32_t count_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace client::render::lightning
