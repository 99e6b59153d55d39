/*
 * Opens an SDL window with an OpenGL context, draws each frame into an offscreen texture and
 * copies that to the window on presenting. The steps build on each other: create_window, then
 * create_surface, which makes the context, then open_gpu, which makes it current and gives the
 * device to the surface. Until then the surface has no target, and clearing or painting does
 * nothing. The window is shared by the surface and the adapter, while the painter holds a plain
 * reference to the surface, which must outlive it.
 */
#include "client/platform/sdl.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "client/gui/textures.h"
#include "client/platform/sdl_window.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/gpu_renderer.h"
#include "client/render/null_renderer.h"
#include "client/render/paint_ui.h"

namespace client::platform {

namespace sdl_detail {

// The static registers the event type once, on the first call, and later calls return the same
// number. SDL answers 0xFFFFFFFF when it has no numbers left, and that answer would be kept too.
std::uint32_t redraw_event() {
  static const std::uint32_t type = SDL_RegisterEvents(1);
  return type;
}

// SDL holds only the latest message, so call this right after the failing call, before another SDL
// call can overwrite it.
std::string sdl_error(std::string_view what) {
  return std::string(what) + ": " + SDL_GetError();
}

}  // namespace sdl_detail

using sdl_detail::sdl_error;
using sdl_detail::SdlWindow;
using sdl_detail::VideoRef;

namespace {

// The window's GL context as the GPU layer's adapter: made current on request, kept alive
// (with the window) by what it answers.
class SdlInstance final : public render::gpu::Instance {
 public:
  explicit SdlInstance(std::shared_ptr<SdlWindow> window) : window_(std::move(window)) {}
  std::expected<std::shared_ptr<void>, std::string> request_adapter() override {
    // The context is null until create_surface has set it on the window.
    if (window_->context() == nullptr) return std::unexpected("the window has no GL context");
    if (SDL_GL_MakeCurrent(window_->sdl(), window_->context()) != 0) {
      return std::unexpected(sdl_error("the GL context"));
    }
    return std::static_pointer_cast<void>(window_);
  }

 private:
  std::shared_ptr<SdlWindow> window_;
};

// Frames are drawn into an sRGB RGBA8 texture of the configured size; presenting blits it
// onto the window, flipped, and swaps.
class GlSurface final : public GpuSurface, public render::gpu::Surface {
 public:
  explicit GlSurface(std::shared_ptr<SdlWindow> window) : window_(std::move(window)) {}

  std::expected<std::vector<render::gpu::TextureFormat>, std::string> formats() const override {
    return std::vector{render::gpu::TextureFormat::Rgba8UnormSrgb};
  }

  void configure(const SurfaceConfig& config) override {
    config_ = config;
    SDL_GL_MakeCurrent(window_->sdl(), window_->context());
    // Xvfb and some drivers refuse a swap interval: the surface then presents as it can.
    SDL_GL_SetSwapInterval(config.vsync ? 1 : 0);
    // Does nothing before attach has brought a device; the configured size is kept and used then.
    make_target();
  }
  const SurfaceConfig& config() const override { return config_; }

  Acquired acquire() override {
    const auto flags = SDL_GetWindowFlags(window_->sdl());
    // Tested before the size, so a minimized or hidden window counts as occluded whatever size it
    // reports.
    if ((flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0) return acquire::Occluded{};
    // With 800×600 configured and the window now at 1024×768, every acquire answers Outdated until
    // configure is given the new size.
    if (window_->inner_size() != config_.size) return acquire::Outdated{};
    if (SDL_GL_MakeCurrent(window_->sdl(), window_->context()) != 0) {
      return acquire::Failed{sdl_error("the GL context")};
    }
    return acquire::Frame{};
  }

  void clear(const char* label, std::array<float, 4> rgba) override {
    if (view_ == nullptr) return;
    auto encoder = gpu_.device->create_command_encoder(label);
    // A pass with a clear colour and no draws: beginning and ending it is what fills the target.
    encoder.begin_render_pass({.label = label, .colors = {{.view = view_, .clear = rgba}}});
    gpu_.queue->submit(encoder.finish());
  }

  void present() override {
    if (texture_ != nullptr) gpu_.queue->present(*texture_, config_.size.width, config_.size.height);
    SDL_GL_SwapWindow(window_->sdl());
  }

  std::shared_ptr<render::gpu::TextureView> frame_view() const override { return view_; }

  /// The device frames are drawn with; the target is made at the next configuration.
  void attach(const render::Gpu& gpu) {
    gpu_ = gpu;
    make_target();
  }
  const render::Gpu& gpu() const { return gpu_; }
  const std::shared_ptr<SdlWindow>& window() const { return window_; }

 private:
  void make_target() {
    if (gpu_.device == nullptr) return;
    // A side of 0 becomes 1, so 0×600 gives a 1×600 texture rather than an empty one.
    const std::uint32_t width = std::max(config_.size.width, 1u);
    const std::uint32_t height = std::max(config_.size.height, 1u);
    // A configuration that changes only vsync keeps the texture and its view.
    if (texture_ != nullptr && texture_->width() == width && texture_->height() == height) return;
    view_.reset();
    // The frame is rendered to, can be sampled, and is the source of the copy when presenting,
    // hence the three usages. The format falls back to the one that formats() offers.
    texture_ = gpu_.device->create_texture(
        {.label = "surface",
         .width = width,
         .height = height,
         .format = gpu_.surface_format.value_or(render::gpu::TextureFormat::Rgba8UnormSrgb),
         .usage = render::gpu::kTextureRenderAttachment | render::gpu::kTextureBinding |
                  render::gpu::kTextureCopySrc});
    view_ = gpu_.device->create_view(texture_);
  }

  std::shared_ptr<SdlWindow> window_;
  SurfaceConfig config_;
  render::Gpu gpu_;
  std::shared_ptr<render::gpu::Texture> texture_;  // the frame, row 0 on top
  std::shared_ptr<render::gpu::TextureView> view_;
};

// Paints the toolkit's frames over the surface's frame. The toolkit's textures are uploaded
// when a frame first draws with them and released once the store no longer holds them.
class SdlPainter final : public Painter {
 public:
  explicit SdlPainter(GlSurface& surface)
      : surface_(surface), context_(std::make_shared<render::UiContext>()) {}

  void paint(const ImDrawData& data, const gui::TextureStore& textures, Size size) override {
    const render::Gpu& gpu = surface_.gpu();
    auto target = surface_.frame_view();
    if (gpu.device == nullptr || target == nullptr) return;
    // Made on the first paint that has a target, because it needs the target's format. After a
    // failure painter_ stays null, so the next paint reports and tries again.
    if (painter_ == nullptr) {
      auto made = render::UiPainter::create(gpu, target->format());
      if (!made) {
        gpu.device->report("UiPainter::create", made.error());
        return;
      }
      painter_ = std::move(*made);
    }
    render::UiTexturesDelta delta;
    for (int i = 0; i < data.CmdListsCount; ++i) {
      for (const ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) {
        const auto id = static_cast<gui::TextureId>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
        // Id 0 stands for no texture. An id is sent once for as long as the store holds it, so
        // changed pixels show only under a new id.
        if (id == 0 || uploaded_.contains(id)) continue;
        textures.with(id, [&](const gui::Texture& texture) {
          delta.set.push_back({.id = id,
                               .width = texture.width,
                               .height = texture.height,
                               .pixels = texture.pixels,
                               .options = texture.options});
        });
        uploaded_.insert(id);
      }
    }
    // Checks every uploaded id, not just those drawn in this frame. With 3 and 5 uploaded and only
    // 5 still in the store, 3 goes into the free list and leaves the set.
    for (auto it = uploaded_.begin(); it != uploaded_.end();) {
      if (textures.with(*it, [](const gui::Texture&) {})) {
        ++it;
      } else {
        delta.free.push_back(*it);
        it = uploaded_.erase(it);
      }
    }
    // The toolkit lays out in points at its framebuffer scale: that is the pixels per point.
    const float scale = surface_.window()->scale_factor();
    // A framebuffer scale of 3 on a window whose scale is 2 gives a zoom of 1.5; a scale of 0
    // gives 1.
    context_->set_zoom(data.FramebufferScale.x > 0 ? data.FramebufferScale.x / scale : 1.0f);
    render::UiSurface ui{.gpu = gpu,
                         .scale_factor = scale,
                         .context = context_,
                         .painter = painter_.get(),
                         .width = std::max(size.width, 1u),
                         .height = std::max(size.height, 1u)};
    // uploaded_ already counts this delta as done, so it has to get here: a return added after the
    // loops would leave textures marked as uploaded but never sent.
    render::paint_ui(ui, data, delta, target);
  }

 private:
  GlSurface& surface_;
  std::shared_ptr<render::UiContext> context_;
  std::unique_ptr<render::UiPainter> painter_;
  std::set<gui::TextureId> uploaded_;
};

}  // namespace

std::expected<std::shared_ptr<Window>, std::string> SdlPlatform::create_window(
    const WindowAttributes& attributes) {
  // Held locally until the window takes it over at the end, so each early return drops it again.
  auto video = VideoRef::take();
  if (!video) return std::unexpected(video.error());
  // SDL reads these when it creates the window and the context, so they must be set before both;
  // the version and profile take effect in create_surface.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window =
      SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       static_cast<int>(attributes.logical_size.width),
                       static_cast<int>(attributes.logical_size.height),
                       SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window == nullptr) return std::unexpected(sdl_error("could not create the window"));
  // SDL is given a bare pointer and a row length, so the buffer must match exactly: a 32×32 icon
  // needs 4096 bytes. The product is taken in size_t, and an icon of another length is skipped.
  if (const auto& icon = attributes.icon;
      icon && icon->pixels.size() == std::size_t{icon->width} * icon->height * 4) {
    // A refused icon leaves the window without one.
    SDL_Surface* pixels = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(icon->pixels.data()), static_cast<int>(icon->width),
        static_cast<int>(icon->height), 32, static_cast<int>(icon->width * 4),
        SDL_PIXELFORMAT_RGBA32);
    if (pixels != nullptr) {
      SDL_SetWindowIcon(window, pixels);
      // SDL has made its own copy of the icon by now. The surface only borrowed the pixels, so
      // freeing it leaves them to the attributes.
      SDL_FreeSurface(pixels);
    }
  }
  return std::make_shared<SdlWindow>(std::move(*video), window);
}

std::expected<std::unique_ptr<GpuSurface>, std::string> SdlPlatform::create_surface(
    const std::shared_ptr<Window>& window) {
  auto sdl = std::dynamic_pointer_cast<SdlWindow>(window);
  // A null window fails the cast as well and gets the same error.
  if (sdl == nullptr) return std::unexpected("the window is not an SDL window");
  SDL_GLContext context = SDL_GL_CreateContext(sdl->sdl());
  if (context == nullptr) {
    return std::unexpected(sdl_error("could not create an OpenGL 4.5 core context"));
  }
  // Stored on the window, since the adapter and the surface both read the context from there.
  sdl->set_context(context);
  return std::make_unique<GlSurface>(std::move(sdl));
}

std::expected<render::Gpu, std::string> SdlPlatform::open_gpu(GpuSurface& surface) {
  // Casting a reference throws std::bad_cast for a surface of another type, so pass one made by
  // create_surface.
  auto& gl = dynamic_cast<GlSurface&>(surface);
  SdlInstance instance(gl.window());
  auto gpu = render::Gpu::open(instance, &gl);
  if (!gpu) return std::unexpected(gpu.error().message());
  // Has to come before the move below, which hands the same value to the caller.
  gl.attach(*gpu);
  return std::move(*gpu);
}

std::expected<std::unique_ptr<render::Renderer>, std::string> SdlPlatform::create_renderer(
    const render::Gpu& gpu, config::RenderMode mode, Size size) {
  // Without a device nothing can be drawn: the stand-in keeps the session's state.
  if (gpu.device == nullptr) return std::make_unique<render::NullRenderer>();
  // The renderer gets a clone, which leaves the caller's gpu usable.
  return std::make_unique<render::GpuRenderer>(gpu.clone(), static_cast<std::uint8_t>(mode),
                                               size.width, size.height);
}

std::unique_ptr<Painter> SdlPlatform::create_painter(GpuSurface& surface) {
  return std::make_unique<SdlPainter>(dynamic_cast<GlSurface&>(surface));
}

}  // namespace client::platform
