#include "client/render/device.h"

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "client/render/gpu/gpu.h"
#include "client/texture/image.h"

namespace client::render {

namespace render_error {
std::string NoAdapter::message() const {
  return fmt::format(
      "no graphics adapter available: {}. This build needs Vulkan, Metal, DX12, or GL. On a "
      "headless machine, install a software Vulkan driver (Mesa's lavapipe) or run the server "
      "binary instead \u2014 it needs no GPU at all.",
      reason);
}
std::string NoDevice::message() const {
  return fmt::format("the graphics adapter `{}` refused to create a device: {}", adapter, reason);
}
std::string Readback::message() const {
  return fmt::format("could not read the rendered frame back from the GPU: {}", reason);
}
}  // namespace render_error

std::string RenderError::debug() const {
  using namespace render_error;
  if (const auto* e = get<NoAdapter>()) return fmt::format("NoAdapter({:?})", e->reason);
  if (const auto* e = get<NoDevice>()) {
    return fmt::format("NoDevice {{ adapter: {:?}, reason: {:?} }}", e->adapter, e->reason);
  }
  return fmt::format("Readback({:?})", get<Readback>()->reason);
}

namespace {

std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text == nullptr ? std::string() : std::string(text);
}

std::uint32_t gl_uint(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return static_cast<std::uint32_t>(std::max(value, 0));
}

std::uint64_t gl_uint64(GLenum name) {
  GLint64 value = 0;
  glGetInteger64v(name, &value);
  return static_cast<std::uint64_t>(std::max<GLint64>(value, 0));
}

gpu::Limits adapter_limits() {
  return {.max_texture_dimension_2d = gl_uint(GL_MAX_TEXTURE_SIZE),
          .max_texture_dimension_3d = gl_uint(GL_MAX_3D_TEXTURE_SIZE),
          .max_texture_array_layers = gl_uint(GL_MAX_ARRAY_TEXTURE_LAYERS),
          .max_uniform_buffer_bindings = gl_uint(GL_MAX_UNIFORM_BUFFER_BINDINGS),
          .max_storage_buffer_bindings = gl_uint(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS),
          .max_texture_units = gl_uint(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS),
          .max_uniform_buffer_binding_size = gl_uint64(GL_MAX_UNIFORM_BLOCK_SIZE),
          .max_storage_buffer_binding_size = gl_uint64(GL_MAX_SHADER_STORAGE_BLOCK_SIZE),
          .max_vertex_attributes = gl_uint(GL_MAX_VERTEX_ATTRIBS)};
}

}  // namespace

std::expected<Gpu, RenderError> Gpu::open(gpu::Instance& instance, const gpu::Surface* surface,
                                          OpenSwitches switches) {
  // 1. The adapter: a GL 4.5 core context made current.
  auto context = instance.request_adapter();
  if (!context) return std::unexpected(render_error::NoAdapter{context.error()});
  if (const int version = epoxy_gl_version(); version < 45) {
    return std::unexpected(render_error::NoAdapter{fmt::format(
        "the OpenGL driver offers {}.{}, below the 4.5 core needed", version / 10, version % 10)});
  }
  // The driver allocates and frees scratch memory on the calling thread for every draw
  // (a software one: vertices, bins). With the allocator's default trim threshold the freed
  // top of the heap goes back to the system each frame and is faulted in again on the next
  // one: keeping up to 64 MiB of it cuts the calling thread's time of painting a 5,000-vertex
  // interface on llvmpipe by about two fifths.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // 2. What it offers. Desktop GL 4.5 always draws lines for polygons and views textures
  // in compatible formats; the switches let tests take the other paths.
  const std::string name = gl_string(GL_RENDERER);
  const bool line_mode = !switches.no_line_polygon_mode;
  const bool view_formats = !switches.no_view_formats;
  // 3. The device, asking for every limit the adapter has and line mode when offered.
  auto device = gpu::Device::create(
      {.label = "orrvik-client", .line_polygon_mode = line_mode, .limits = adapter_limits()},
      std::move(*context));
  if (!device) return std::unexpected(render_error::NoDevice{name, device.error()});
  // 4. The surface's format.
  std::optional<gpu::TextureFormat> format;
  if (surface != nullptr) {
    auto formats = surface->formats();
    format = formats ? pick_surface_format(*formats) : gpu::TextureFormat::Rgba8UnormSrgb;
  }
  Gpu gpu;
  gpu.adapter_name = name;
  gpu.backend = "Gl";
  gpu.queue = (*device)->queue();
  gpu.device = std::move(*device);
  gpu.surface_format = format;
  gpu.wireframe_capable = line_mode;
  gpu.view_formats_capable = view_formats;
  return gpu;
}

gpu::TextureFormat pick_surface_format(std::span<const gpu::TextureFormat> formats) {
  if (formats.empty()) return gpu::TextureFormat::Rgba8UnormSrgb;
  auto srgb = std::ranges::find_if(formats, gpu::is_srgb);
  return srgb != formats.end() ? *srgb : formats.front();
}

std::expected<texture::Image, RenderError> read_back(const Gpu& gpu, const gpu::Texture& texture) {
  if (gpu.queue == nullptr) return std::unexpected(render_error::Readback{"no GPU device"});
  const auto format = texture.format();
  if (format != gpu::TextureFormat::Rgba8Unorm && format != gpu::TextureFormat::Rgba8UnormSrgb) {
    return std::unexpected(render_error::Readback{
        fmt::format("'{}' is {}, not 8-bit RGBA", texture.label(), gpu::format_name(format))});
  }
  auto texels = gpu.queue->read_texture(texture);
  if (!texels) return std::unexpected(render_error::Readback{texels.error()});
  texture::Image image{
      .width = texture.width(), .height = texture.height(), .pixels = std::move(*texels)};
  return image;
}

}  // namespace client::render
