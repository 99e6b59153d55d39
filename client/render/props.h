// Props on the GPU: the 96-byte per-box record, the growing "props" buffer the session's box
// list is written into once a frame, and the prop pipeline drawing 36 generated vertices a
// box in the world pass. The box builders themselves are declared with the renderer
// (`boxes_of`, `held_boxes` in client/render/renderer.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"

namespace client::render {

/// One box as the prop pipeline reads it, per instance.
struct Prop {
  Mat4 columns{};                   // the model matrix: the cube [−1, 1]³ to blocks
  Rect uv{};                        // atlas rectangle
  std::array<float, 4> flags{};     // x: 1 for an item box (alpha-tested), else 0

  bool operator==(const Prop&) const = default;
};
static_assert(sizeof(Prop) == 96);

Prop prop_of(const PropBox& box);

inline constexpr std::uint64_t kPropBytes = sizeof(Prop);
inline constexpr std::uint64_t kInitialProps = 768;
inline constexpr std::uint32_t kBoxVertices = 36;

/// The shader module "prop.wgsl".
std::shared_ptr<gpu::ShaderModule> prop_shader(const Gpu& gpu);

/// The pipeline "prop" on `frame_layout` (the world pass's bind group layout), drawing into
/// `format`: all four channels of a 16-bit float target, else red, green and blue only.
/// Null, with the failure at the device's error handler, when it cannot be built.
std::shared_ptr<gpu::RenderPipeline> build_prop_pipeline(
    const Gpu& gpu, const gpu::ShaderModule& shader,
    const std::shared_ptr<gpu::BindGroupLayout>& frame_layout, gpu::TextureFormat format);

/// The "props" buffer, its capacity in boxes and this frame's count. It only grows.
class PropBuffer {
 public:
  explicit PropBuffer(const Gpu& gpu);

  /// Replaces the list: a count that does not fit 32 bits is 0; an empty list writes
  /// nothing; a longer one than the buffer holds gets a new buffer of the next power of two.
  void set(const Gpu& gpu, std::span<const PropBox> boxes);
  /// The boxes, when there are any, with `pipeline` and the world bind group `frame`.
  void draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::RenderPipeline>& pipeline,
            const std::shared_ptr<gpu::BindGroup>& frame) const;

  const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint32_t count() const { return count_; }

 private:
  std::shared_ptr<gpu::Buffer> buffer_;
  std::uint64_t capacity_ = kInitialProps;
  std::uint32_t count_ = 0;
  std::vector<Prop> records_;  // reused across frames
};

}  // namespace client::render
