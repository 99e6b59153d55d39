/*
 * Builds the pipelines that draw chunk geometry: blocks, fluids and sprite cards. The three
 * builders describe their vertex inputs and state, then hand the description to create_pipeline,
 * which reports a failure and returns null. Separately, switches_of reads the frame's globals,
 * world_defines turns the result into preprocessor lines, and fixed_world_shader inserts them into
 * a copy of the shader text. Without a device, shader modules and the bind layout are still made
 * as plain objects, while pipelines and their layouts come back null.
 */
#include "client/render/world_pipeline.h"

#include <string>
#include <utility>
#include <vector>

#include "client/render/chunk_meshes.h"
#include "client/render/shaders.h"
#include "client/render/uniforms.h"
#include "core/base/log.h"

namespace client::render {

namespace {

constexpr std::string_view kWireframeFallback =
    "this adapter cannot draw in wireframe (no POLYGON_MODE_LINE); falling back to textured";

// The pipelines keep their own copy of the module's text.
std::shared_ptr<gpu::ShaderModule> own(const gpu::ShaderModule& shader) {
  return std::make_shared<gpu::ShaderModule>(shader.label(), shader.source());
}

// The chunk's record past its offset: the four corner tints at locations 5 to 8. Fluids and
// sprites read them too, so a tinted fluid or card is tinted rather than black.
std::vector<gpu::VertexAttribute> corner_tints() {
  std::vector<gpu::VertexAttribute> out;
  // The tints start after the record's first 32 bytes (offset, open_sky, origin, zero) and end at
  // 80 + 16 = 96, the size of ChunkInstance. A change to that struct must be matched here.
  for (std::uint32_t i = 0; i < 4; ++i) {
    out.push_back({gpu::VertexFormat::Float32x4, 32 + 16 * i, 5 + i});
  }
  return out;
}

// Passing false only stops the writing: fragments are still tested, and one at a depth equal to
// the stored value fails.
gpu::DepthState depth(bool write) {
  return {.format = gpu::TextureFormat::Depth32Float,
          .write = write,
          .compare = gpu::CompareFunction::Less};
}

}  // namespace

// Callers must accept null. A failed build is reported to the device and goes no further, so one
// bad pipeline does not stop the others from being made.
std::shared_ptr<gpu::RenderPipeline> create_pipeline(const Gpu& gpu,
                                                     gpu::RenderPipelineDesc desc) {
  // No device or layout: the stand-in renderer draws nothing.
  if (gpu.device == nullptr || desc.layout == nullptr) return nullptr;
  auto made = gpu.device->create_render_pipeline(std::move(desc));
  if (made) return *made;
  gpu.device->report("Device::create_render_pipeline", made.error());
  return nullptr;
}

std::shared_ptr<gpu::ShaderModule> shader_module(const Gpu& gpu, std::string_view file,
                                                 std::string label) {
  std::string text(shader_source(file).value_or(std::string_view{}));
  // The module keeps its label and text even with no device, so fixed_world_shader can still read
  // its source.
  if (gpu.device == nullptr) return std::make_shared<gpu::ShaderModule>(label, text);
  return gpu.device->create_shader_module(std::move(label), std::move(text));
}

std::shared_ptr<gpu::PipelineLayout> layout_of(const Gpu& gpu, std::string label,
                                               BindLayouts layouts) {
  // This null is what create_pipeline takes as a sign to build nothing.
  if (gpu.device == nullptr) return nullptr;
  return gpu.device->create_pipeline_layout(std::move(label), {layouts.begin(), layouts.end()});
}

std::shared_ptr<gpu::ShaderModule> world_shader(const Gpu& gpu) {
  // Only the first name selects the source; the second is the module's label, which
  // fixed_world_shader passes on.
  return shader_module(gpu, "world.glsl", "world.wgsl");
}

// Packs the lighting value above six flag bits, with no_flat at bit 5 down to no_place_fog at bit
// 0. Lighting 2 with no_sway and no_place_fog gives 128 + 16 + 1 = 145. A new switch has to be
// added here as well as in switches_of and world_defines, or two different sets would share a key.
std::uint32_t WorldSwitches::key() const {
  std::uint32_t k = lighting;
  for (const bool off : {no_flat, no_sway, no_tint, no_flicker, no_cloud_shade, no_place_fog})
    k = k << 1 | (off ? 1u : 0u);
  return k;
}

// A flag is true when these globals have its feature off. The result holds just for the values it
// was read from, so it has to be taken again when they change. A lighting mode above 2 is not
// fixed at all.
WorldSwitches switches_of(const Globals& g) {
  // The same comparisons as the shader's, so a NaN leaves a switch to the uniform.
  return {.lighting = g.lighting_mode <= 2 ? g.lighting_mode : WorldSwitches::kAnyLighting,
          .no_flat = g.render_mode != 1,
          .no_sway = g.sway_any == 0,
          .no_tint = g.tint_any == 0,
          .no_flicker = g.flicker_meta[0] == 0,
          .no_cloud_shade = g.cloud_shadow_light[0] <= 0.0f,
          .no_place_fog = g.fog_grid[1] < 0.5f};
}

// Lighting 1 with no_tint gives "#define WORLD_FIXED_LIGHTING 1u" and "#define WORLD_NO_TINT",
// each on its own line. With nothing fixed the result is empty and the shader text stays as it
// was.
std::string world_defines(const WorldSwitches& s) {
  std::string out;
  if (s.lighting != WorldSwitches::kAnyLighting)
    out += "#define WORLD_FIXED_LIGHTING " + std::to_string(s.lighting) + "u\n";
  const std::pair<bool, const char*> flags[] = {
      {s.no_flat, "WORLD_NO_FLAT"},           {s.no_sway, "WORLD_NO_SWAY"},
      {s.no_tint, "WORLD_NO_TINT"},           {s.no_flicker, "WORLD_NO_FLICKER"},
      {s.no_cloud_shade, "WORLD_NO_CLOUD_SHADE"}, {s.no_place_fog, "WORLD_NO_PLACE_FOG"}};
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    out += "#define ";
    out += name;
    out += "\n";
  }
  return out;
}

std::shared_ptr<gpu::ShaderModule> fixed_world_shader(const Gpu& gpu,
                                                      const gpu::ShaderModule& shader,
                                                      const WorldSwitches& switches) {
  // Working on a copy leaves the given module unchanged, so it can serve again for another set of
  // switches.
  std::string text = shader.source();
  const std::size_t line = text.starts_with("#version") ? text.find('\n') : std::string::npos;
  // GLSL wants #version ahead of other directives, so the defines go right after that line: for
  // "#version 450" the newline is at 12 and they start at 13. Text without #version takes them at
  // the very front.
  const std::size_t at = line == std::string::npos ? 0 : line + 1;
  text.insert(at, world_defines(switches));
  if (gpu.device == nullptr) return std::make_shared<gpu::ShaderModule>(shader.label(), text);
  return gpu.device->create_shader_module(shader.label(), std::move(text));
}

std::shared_ptr<gpu::BindGroupLayout> world_bind_layout(const Gpu& gpu) {
  using gpu::BindingType;
  // Textures 1 and 5 are paired with the samplers at 2 and 6. Bind groups made for this layout
  // have to use the same numbers and kinds.
  gpu::BindGroupLayoutDesc desc{
      .label = "world-bind-layout",
      .entries = {{.binding = 0, .type = BindingType::UniformBuffer},
                  {.binding = 1, .type = BindingType::Texture, .sampler_binding = 2},
                  {.binding = 2, .type = BindingType::Sampler},
                  {.binding = 3, .type = BindingType::StorageBuffer},
                  {.binding = 4, .type = BindingType::StorageBuffer},
                  {.binding = 5, .type = BindingType::Texture, .sampler_binding = 6},
                  {.binding = 6, .type = BindingType::Sampler}}};
  if (gpu.device == nullptr) return std::make_shared<gpu::BindGroupLayout>(std::move(desc));
  return gpu.device->create_bind_group_layout(std::move(desc));
}

std::shared_ptr<gpu::RenderPipeline> build_world_pipeline(
    const Gpu& gpu, const gpu::ShaderModule& shader, BindLayouts layouts, std::string_view fragment,
    std::uint8_t render_mode, gpu::TextureFormat format, bool blend) {
  const bool wants_lines = render_mode == kRenderWireframe;
  if (wants_lines && !gpu.wireframe_capable) orrvik_core::log::warn(kWireframeFallback);
  // Asking for lines on an adapter that lacks them yields the ordinary filled pipeline, back faces
  // culled, after a warning on each such build. Real wireframe turns culling off, so the edges of
  // faces turned away show too.
  const bool wireframe = wants_lines && gpu.wireframe_capable;
  // Alpha is written to an Rgba16Float target or when blending; an opaque pipeline for another
  // format gets mask 0x7, colour only. Blending also turns depth writes off, so a translucent
  // surface is hidden by nearer solid ones but does not itself hide what is drawn after it.
  const bool all_channels = format == gpu::TextureFormat::Rgba16Float || blend;
  return create_pipeline(
      gpu, {.label = "world",
            .layout = layout_of(gpu, "world-pipeline-layout", layouts),
            .module = own(shader),
            .vertex_entry = "vertex_main",
            .fragment_entry = std::string(fragment),
            .buffers = {packed_vertex_layout(), chunk_instance_layout()},
            .primitive = {.topology = gpu::Topology::TriangleList,
                          .cull = wireframe ? gpu::CullMode::None : gpu::CullMode::Back,
                          .polygon = wireframe ? gpu::PolygonMode::Line : gpu::PolygonMode::Fill},
            .depth = depth(!blend),
            .targets = {{.format = format,
                         .blend = blend ? std::optional(gpu::kAlphaBlending) : std::nullopt,
                         // An opaque pass never writes the surface's alpha.
                         .write_mask = std::uint8_t(all_channels ? 0xf : 0x7)}}});
}

std::shared_ptr<gpu::RenderPipeline> build_fluid_pipeline(const Gpu& gpu,
                                                          const gpu::ShaderModule& shader,
                                                          BindLayouts layouts,
                                                          gpu::TextureFormat format,
                                                          bool depth_write) {
  gpu::VertexBufferLayout instance = chunk_instance_layout(true);
  // Locations 5 to 8 must still be free in the layout being extended, since a location can be fed
  // by one attribute only.
  for (const auto& attribute : corner_tints()) instance.attributes.push_back(attribute);
  return create_pipeline(
      gpu, {.label = "fluid",
            .layout = layout_of(gpu, "fluid-pipeline-layout", layouts),
            .module = own(shader),
            .vertex_entry = "fluid_vertex",
            .fragment_entry = "fluid_fragment",
            .buffers = {fluid_vertex_layout(), std::move(instance)},
            // A fluid surface is seen from both sides.
            .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::None},
            .depth = depth(depth_write),
            .targets = {{.format = format, .blend = gpu::kAlphaBlending}}});
}

std::shared_ptr<gpu::RenderPipeline> build_sprite_pipeline(const Gpu& gpu,
                                                           const gpu::ShaderModule& shader,
                                                           BindLayouts layouts,
                                                           std::string_view fragment,
                                                           gpu::TextureFormat format) {
  // A card takes 48 bytes, of which the first 40 are read. Location 3 is left out here because the
  // chunk's record fills it below. The buffer steps per instance, so the strip's corners do not
  // come from vertex data.
  const gpu::VertexBufferLayout cards{48,
                                      gpu::VertexStepMode::Instance,
                                      {{gpu::VertexFormat::Float32x4, 0, 0},
                                       {gpu::VertexFormat::Float32x4, 16, 1},
                                       {gpu::VertexFormat::Uint32, 32, 2},
                                       {gpu::VertexFormat::Uint32, 36, 4}}};
  // Stride 0: every card of the draw reads the one chunk record bound at its offset.
  gpu::VertexBufferLayout chunk{
      0, gpu::VertexStepMode::Instance, {{gpu::VertexFormat::Float32x4, 0, 3}}};
  // With the record bound at its start, location 3 reads the offset with open_sky in w, and the
  // tints follow from byte 32. The draw must therefore bind at the entry's instance index times
  // 96.
  for (const auto& attribute : corner_tints()) chunk.attributes.push_back(attribute);
  // Cards write depth and do not blend, and with culling off they show from both sides.
  return create_pipeline(
      gpu, {.label = "sprites",
            .layout = layout_of(gpu, "sprite-pipeline-layout", layouts),
            .module = own(shader),
            .vertex_entry = "sprite_vertex",
            .fragment_entry = std::string(fragment),
            .buffers = {cards, std::move(chunk)},
            .primitive = {.topology = gpu::Topology::TriangleStrip, .cull = gpu::CullMode::None},
            .depth = depth(true),
            .targets = {{.format = format}}});
}

}  // namespace client::render
