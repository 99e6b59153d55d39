// The particle pass: the frame's sprites (already lit and faded by the session) as
// camera-facing squares built in the vertex shader (shaders/particle.glsl,
// "particle.wgsl"), a soft disc or a mod's picture, grouped into one draw per picture and
// never sorted by depth.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/post.h"
#include "client/render/renderer.h"
#include "client/render/uniforms.h"

namespace client::render::particle {

inline constexpr std::uint32_t kCapacity = 8192;  // sprites a frame
inline constexpr std::uint64_t kRecordBytes = 36;
inline constexpr std::uint64_t kViewBytes = 128;

/// One sprite as the shader reads it.
struct Record {
  std::array<float, 4> centre{};  // xyz; w = size
  std::array<float, 4> colour{};  // rgb, opacity
  float sky = 0;

  bool operator==(const Record&) const = default;
};
static_assert(sizeof(Record) == kRecordBytes);

/// A run of sprites of one picture (none: the plain disc).
struct Batch {
  std::optional<Hash> picture;
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  bool operator==(const Batch&) const = default;
};

/// The frame's fog as particles take it.
struct Fog {
  Vec3 sky_colour{};
  float far = 0;    // blocks at which fog is total sideways
  float up = 0;     // blocks at which fog is total up or down
  float curve = 1;  // the fog curve's exponent
  Vec3 cave_fog{};
  bool on = true;  // off: the shader skips fog

  bool operator==(const Fog&) const = default;
};

/// The view block: view-projection, then right (w: fog far), up (w: fog curve), sky colour
/// (w: fog up, or −1 without fog) and the cave fog colour.
struct ViewBlock {
  Mat4 view_projection{};
  std::array<float, 4> right{};
  std::array<float, 4> up{};
  std::array<float, 4> sky{};
  std::array<float, 4> cave_fog{};

  bool operator==(const ViewBlock&) const = default;
};
static_assert(sizeof(ViewBlock) == kViewBytes);

ViewBlock view_block(float yaw, float pitch, const Mat4& view_projection, const Fog& fog);

/// The first `kCapacity` of `sprites` as records ordered by picture (none first, then by
/// the hash's bytes; equal pictures keep their order), and one batch per run.
void order(std::span<const Sprite> sprites, std::vector<Record>& records,
           std::vector<Batch>& batches);

class GpuPass final : public Pass, public graph::AirAfterFog {
 public:
  /// Builds the module, the layouts, the buffers, the sampler, the bind group and the four
  /// pipelines (plain and textured, each for `surface_format` (RGBA 8-bit sRGB when none)
  /// and for the 16-bit float target). Without a device it keeps only the records.
  GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format);

  /// Orders and writes the frame's sprites; none writes nothing.
  void set(std::span<const Sprite> sprites) override;
  /// The texture of picture `hash` (at least 1 × 1), replacing an earlier one.
  void set_picture(const Gpu& gpu, const Hash& hash, const texture::Image& image) override;
  void drop_picture(const Hash& hash) override { pictures_.erase(hash); }
  /// Writes the view block, when there are sprites.
  void prepare(const Camera& camera, const Mat4& view_projection, const Fog& fog);
  /// One draw per batch with pipeline `variant`: textured when its picture has arrived,
  /// else the plain disc.
  void draw(gpu::RenderPass& pass, int variant) const;
  /// In "air-after-fog": the float variant, when there are sprites.
  bool air_any() const override { return !records_.empty(); }
  void air_draw(gpu::RenderPass& pass) const override { draw(pass, 1); }

  std::uint32_t count() const { return static_cast<std::uint32_t>(records_.size()); }
  std::span<const Record> records() const { return records_; }
  std::span<const Batch> batches() const { return batches_; }
  const ViewBlock& view() const { return view_; }
  bool has_picture(const Hash& hash) const { return pictures_.contains(hash); }
  /// The texture of picture `hash`, or null.
  std::shared_ptr<gpu::Texture> picture(const Hash& hash) const;
  const std::shared_ptr<gpu::Buffer>& instances() const { return instances_; }
  /// Queue writes made since construction (buffers and textures).
  std::uint64_t writes() const { return writes_; }

 private:
  struct Picture {
    std::shared_ptr<gpu::Texture> texture;
    std::shared_ptr<gpu::BindGroup> group;  // "particle-picture"
  };

  Gpu gpu_;
  std::shared_ptr<gpu::Buffer> view_buffer_, instances_;
  std::shared_ptr<gpu::BindGroupLayout> layout_, picture_layout_;
  std::shared_ptr<gpu::BindGroup> group_;
  std::shared_ptr<gpu::Sampler> sampler_;
  std::array<std::shared_ptr<gpu::RenderPipeline>, 2> plain_, textured_;
  std::map<Hash, Picture> pictures_;
  std::vector<Record> records_;
  std::vector<Batch> batches_;
  ViewBlock view_{};
  std::uint64_t writes_ = 0;
};

}  // namespace client::render::particle
