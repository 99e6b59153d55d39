// The cloud deck on the GPU: one full-screen shader that paints the sky, marches a deck of
// blocky clouds through a procedural field and writes the hit's depth, plus its three
// helper passes drawn before the world pass (the shade map the world darkens sunlight by,
// the occupancy that lets the march skip empty cells, and the reduced-size deck that the
// lower qualities lift into the frame).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/render/cloud_occupancy.h"
#include "client/render/clouds.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"
#include "client/render/stars.h"
#include "core/world/atmosphere.h"

namespace client::render::clouds {

using Vec4 = std::array<float, 4>;

/// What a quality setting asks of the deck.
struct Factors {
  float cube = 2;            // large cube = layer cell × this
  float reach = 0;           // blocks marched
  float detail_reach = 0;    // blocks within which the fine detail shows
  std::uint32_t divisor = 1;  // the deck is marched at 1/divisor of the frame's size
};
Factors factors_of(Quality quality);

/// The cube sizes of a layer at a quality; both 0 when there is nothing to march.
struct Cubes {
  float large = 0;
  float small = 0;
};
Cubes cubes_of(const std::optional<orrvik_core::atmosphere::CloudLayer>& layer, Quality quality);

/// The shader's uniform block, 448 bytes.
struct Block {
  Mat4 inverse_view_projection;
  Mat4 view_projection;
  Vec4 camera;  // world position, w seconds
  Vec4 view;    // radians per pixel of the marched target and of the frame; z: ask every cell
  Vec4 sun_direction;  // w deck floor
  Vec4 sun;            // w thickness
  Vec4 sky;            // w fog-total distance
  Vec4 colour;         // w large cube
  Vec4 shade;          // w small cube
  Vec4 weather;
  Vec4 motion;
  Vec4 quality;
  Vec4 genera;
  Vec4 genera_reach;
  Vec4 shadow;
  Vec4 map;
  Vec4 stars;
  Vec4 occupancy;
  Vec4 rainbow;
  Vec4 rainbow_bands;
  Vec4 rainbow_light;
  Vec4 disc;
};
static_assert(sizeof(Block) == 448);
static_assert(offsetof(Block, inverse_view_projection) == 0);
static_assert(offsetof(Block, view_projection) == 64);
static_assert(offsetof(Block, camera) == 128);
static_assert(offsetof(Block, view) == 144);
static_assert(offsetof(Block, sun_direction) == 160);
static_assert(offsetof(Block, sun) == 176);
static_assert(offsetof(Block, sky) == 192);
static_assert(offsetof(Block, colour) == 208);
static_assert(offsetof(Block, shade) == 224);
static_assert(offsetof(Block, weather) == 240);
static_assert(offsetof(Block, motion) == 256);
static_assert(offsetof(Block, quality) == 272);
static_assert(offsetof(Block, genera) == 288);
static_assert(offsetof(Block, genera_reach) == 304);
static_assert(offsetof(Block, shadow) == 320);
static_assert(offsetof(Block, map) == 336);
static_assert(offsetof(Block, stars) == 352);
static_assert(offsetof(Block, occupancy) == 368);
static_assert(offsetof(Block, rainbow) == 384);
static_assert(offsetof(Block, rainbow_bands) == 400);
static_assert(offsetof(Block, rainbow_light) == 416);
static_assert(offsetof(Block, disc) == 432);

/// The frame's inputs to `prepare`.
struct FrameInputs {
  Mat4 view_projection{};  // camera-relative
  std::array<Vec4, 3> rainbow{};  // rainbow, rainbow_bands, rainbow_light
  std::array<double, 3> camera{};  // world blocks
  std::array<float, 2> turn{1, 0};  // cos and sin of the sky's turn
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Vec3 sun_direction{0, -1, 0};  // the way sunlight travels
  float stars = 0;
  Vec3 sun_colour{};
  Vec3 disc_colour{};
  Vec3 sky_colour{};
  float fog_far = 0;
  std::uint8_t lighting = 1;  // 0 simple, 1 classic, 2 beautiful
  float pixel_angle = 0;      // radians
};

/// What the world pass reads of the deck: where the shade map lies and how strong it is.
struct ShadeValues {
  Vec4 placement{};  // corner − camera (x, z), 1 / side, deck floor − camera y
  float strength = 0;
};

/// The deck at reduced size.
struct HalfTarget {
  std::array<std::uint32_t, 2> size{};
  std::shared_ptr<gpu::Texture> colour, depth;
  std::shared_ptr<gpu::TextureView> colour_view, depth_view;
  std::shared_ptr<gpu::BindGroup> group;  // "clouds-resolve"
};

/// The cloud pass. Without a device it keeps every value and builds nothing.
class GpuPass final : public Pass {
 public:
  GpuPass(Gpu gpu, std::optional<gpu::TextureFormat> surface_format);

  void set_catalog(const Gpu& gpu, std::uint64_t seed) override;
  void set_map(const Gpu& gpu,
               std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map) override;

  /// Works out this frame's block and sizes and writes the block.
  void prepare(const Gpu& gpu, const FrameInputs& inputs);
  void render_shadow(gpu::CommandEncoder& encoder);
  void render_occupancy(gpu::CommandEncoder& encoder);
  void render_half(gpu::CommandEncoder& encoder);
  /// The deck's draw inside the world pass; `float_target` while it draws into the float
  /// target of the beautiful mode.
  void draw(gpu::RenderPass& pass, bool float_target) const;

  // The session's inputs, written before each frame.
  std::optional<orrvik_core::atmosphere::CloudLayer> layer;
  std::optional<orrvik_core::atmosphere::Clouds> state;
  std::uint16_t seed = 0;
  Quality quality = Quality::Low;
  double seconds = 0;
  /// A debugging switch: the march asks the field in every cell instead of skipping the
  /// cells the occupancy calls clear.
  bool ask_every_cell = false;

  bool prepared() const { return prepared_; }
  const Block& block() const { return block_; }
  const ShadeValues& shade() const { return shade_; }
  Cubes cubes() const { return cubes_; }
  /// The reduced target's size; none at High, Off, without a deck or for an empty frame.
  std::optional<std::array<std::uint32_t, 2>> half_size() const;
  const cloud_occupancy::Placement& placement() const { return placement_; }
  const cloud_occupancy::Occupancy& occupancy() const { return occupancy_; }
  const std::shared_ptr<const orrvik_core::atmosphere::CloudMap>& map() const { return map_; }
  const std::shared_ptr<gpu::Texture>& shade_texture() const { return shade_texture_; }
  const std::shared_ptr<gpu::TextureView>& shade_view() const { return shade_view_; }
  const std::shared_ptr<gpu::Sampler>& shade_sampler() const { return shade_sampler_; }
  const HalfTarget* half_target() const { return half_ ? &*half_ : nullptr; }
  /// The star field whose buffers the deck binds.
  GpuStarfield& starfield() { return stars_; }

 private:
  void fit_half_target(std::array<std::uint32_t, 2> size);
  void rebuild_deck_group();

  Gpu gpu_;
  GpuStarfield stars_;
  std::shared_ptr<gpu::ShaderModule> module_;
  std::shared_ptr<gpu::Buffer> uniforms_;
  std::shared_ptr<gpu::Texture> map_cells_, map_storm_;
  std::shared_ptr<gpu::TextureView> map_cells_view_, map_storm_view_;
  std::shared_ptr<gpu::Sampler> map_sampler_, nearest_sampler_;
  std::shared_ptr<gpu::Texture> shade_texture_;
  std::shared_ptr<gpu::TextureView> shade_view_;
  std::shared_ptr<gpu::Sampler> shade_sampler_;
  std::shared_ptr<gpu::BindGroupLayout> layout_, deck_layout_, resolve_layout_;
  std::shared_ptr<gpu::BindGroup> group_, deck_group_;
  std::shared_ptr<gpu::RenderPipeline> occupancy_pipeline_, shade_pipeline_;
  std::array<std::shared_ptr<gpu::RenderPipeline>, 2> pipeline_, resolve_pipeline_;
  cloud_occupancy::Occupancy occupancy_;
  std::optional<HalfTarget> half_;
  std::optional<std::array<std::uint32_t, 2>> half_size_;

  std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map_;
  Block block_{};
  ShadeValues shade_{};
  Cubes cubes_{};
  cloud_occupancy::Placement placement_{};
  bool prepared_ = false;
};

}  // namespace client::render::clouds
