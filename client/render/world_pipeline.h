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
