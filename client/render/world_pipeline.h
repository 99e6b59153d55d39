// The world shader and the pipelines that draw the voxel world: opaque terrain, glass,
// cutout foliage, fluid surfaces and camera-facing sprite cards. One shader text,
// "world.wgsl" (shaders/world.glsl), holds every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/uniforms.h"

namespace client::render {

using BindLayouts = std::span<const std::shared_ptr<gpu::BindGroupLayout>>;

// A shader or pipeline that fails to build is reported through the device's error handler
// and comes back null; the frame then skips what it would have drawn.

/// `desc` built, or null with the failure handed to the device's error handler (null also
/// without a device or a layout).
std::shared_ptr<gpu::RenderPipeline> create_pipeline(const Gpu& gpu, gpu::RenderPipelineDesc desc);

/// The shader module `label` from built-in file `file`, its includes spliced in.
std::shared_ptr<gpu::ShaderModule> shader_module(const Gpu& gpu, std::string_view file,
                                                 std::string label);

/// The pipeline layout `label` of `layouts`; null without a device.
std::shared_ptr<gpu::PipelineLayout> layout_of(const Gpu& gpu, std::string label,
                                               BindLayouts layouts);

/// The world shader module "world.wgsl".
std::shared_ptr<gpu::ShaderModule> world_shader(const Gpu& gpu);

/// The uniform switches of a frame that a world pipeline can be built for: each `no_` one is
/// off, and `lighting` is the lighting mode (`kAnyLighting`: left to the uniform). Each
/// mirrors the world shader's own test of its uniform, so a pipeline built for a frame's
/// switches draws that frame as the general one does, without the work of what is off.
struct WorldSwitches {
  static constexpr std::uint32_t kAnyLighting = 3;
  std::uint32_t lighting = kAnyLighting;
  bool no_flat = false;
  bool no_sway = false;
  bool no_tint = false;
  bool no_flicker = false;
  bool no_cloud_shade = false;
  bool no_place_fog = false;
  bool operator==(const WorldSwitches&) const = default;
  /// One number a set of switches, for keying the pipelines built for them.
  std::uint32_t key() const;
};

/// The switches of a frame whose uniforms are `g`.
WorldSwitches switches_of(const Globals& g);

/// The defines that fix `switches` in the world shader, one line each.
std::string world_defines(const WorldSwitches& switches);

/// `shader` with the defines of `switches` after its version line, as module "world.wgsl".
std::shared_ptr<gpu::ShaderModule> fixed_world_shader(const Gpu& gpu,
                                                      const gpu::ShaderModule& shader,
                                                      const WorldSwitches& switches);

/// The bind group layout "world-bind-layout": globals, atlas, atlas sampler, material tints,
/// place fog cells, cloud shade map and its sampler (bindings 0 to 6).
std::shared_ptr<gpu::BindGroupLayout> world_bind_layout(const Gpu& gpu);

/// The pipeline "world" drawing packed chunk vertices with fragment entry `fragment`;
/// `render_mode` 2 draws lines where the device can (else logs and fills); `blend` turns on
/// alpha blending and turns off depth writes.
std::shared_ptr<gpu::RenderPipeline> build_world_pipeline(const Gpu& gpu,
                                                          const gpu::ShaderModule& shader,
                                                          BindLayouts layouts,
                                                          std::string_view fragment,
                                                          std::uint8_t render_mode,
                                                          gpu::TextureFormat format, bool blend);

/// The pipeline "fluid": fluid vertices, both sides, always blended.
std::shared_ptr<gpu::RenderPipeline> build_fluid_pipeline(const Gpu& gpu,
                                                          const gpu::ShaderModule& shader,
                                                          BindLayouts layouts,
                                                          gpu::TextureFormat format,
                                                          bool depth_write);

/// The pipeline "sprites": four generated vertices a card, one instance a card.
std::shared_ptr<gpu::RenderPipeline> build_sprite_pipeline(const Gpu& gpu,
                                                           const gpu::ShaderModule& shader,
                                                           BindLayouts layouts,
                                                           std::string_view fragment,
                                                           gpu::TextureFormat format);

}  // namespace client::render
