// The GPU device the client draws with: opened once for the window on the main thread,
// then handed by copy to the renderer and the interface painter. Also the renderer's
// error type and the choice of the window surface's colour format.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/render/gpu/types.h"
#include "core/base/error.h"

namespace client::render::gpu {
class Buffer;
class Device;
class Queue;
class Instance;
class Surface;
class Texture;
class TextureView;
}  // namespace client::render::gpu

namespace client::texture {
struct Image;
}

namespace client::render {

namespace render_error {
struct NoAdapter {
  std::string reason;
  std::string message() const;
};
struct NoDevice {
  std::string adapter;
  std::string reason;
  std::string message() const;
};
struct Readback {
  std::string reason;
  std::string message() const;
};
}  // namespace render_error

struct RenderError : orrvik_core::ErrorOf<render_error::NoAdapter, render_error::NoDevice,
                                          render_error::Readback> {
  using ErrorOf::ErrorOf;
  /// The variant and its fields: `NoAdapter("…")`, `NoDevice { adapter: "…", reason: "…" }`,
  /// `Readback("…")`.
  std::string debug() const;
};

/// Forces the paths an adapter here always takes the other way, for tests.
struct OpenSwitches {
  bool no_line_polygon_mode = false;
  bool no_view_formats = false;
};

/// The shared device, queue and surface format. Copies share the device and queue.
class Gpu {
 public:
  std::string adapter_name;             // the GL renderer string
  std::string backend;                  // "Gl"
  std::shared_ptr<gpu::Device> device;  // none for the stand-in renderer
  std::shared_ptr<gpu::Queue> queue;
  std::optional<gpu::TextureFormat> surface_format;  // none when opened without a surface
  bool wireframe_capable = false;                    // line polygon mode was asked for
  bool view_formats_capable = false;                 // a texture may be viewed in another format

  Gpu clone() const { return *this; }

  /// Makes the adapter's context current through `instance`, opens the device "orrvik-client"
  /// on it, and picks the format of `surface` when given. Blocks until both are done.
  /// Errors: `NoAdapter` when no GL 4.5 core context can be made, `NoDevice` when the
  /// context cannot serve the device.
  [[nodiscard]] static std::expected<Gpu, RenderError> open(gpu::Instance& instance,
                                                            const gpu::Surface* surface,
                                                            OpenSwitches switches = {});
};

/// The first sRGB format of `formats`, else the first one, else RGBA 8-bit sRGB.
gpu::TextureFormat pick_surface_format(std::span<const gpu::TextureFormat> formats);

/// The texels of an 8-bit RGBA texture's first level, rows top first. Errors: `Readback`.
[[nodiscard]] std::expected<texture::Image, RenderError> read_back(const Gpu& gpu,
                                                                   const gpu::Texture& texture);

}  // namespace client::render
