// The platform on SDL2 and OpenGL 4.5 core (through libepoxy): the window with its icon and
// cursor, the GL context as the GPU surface, the interface toolkit's SDL2 input backend, and
// the event loop that turns SDL's events into the handler's notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "client/platform/window.h"

union SDL_Event;

namespace client::platform {

/// The index in `input::kKeyNames` of the key at SDL scancode `scancode`; none for a key
/// without a name there.
std::optional<std::uint8_t> key_code(int scancode);

/// The window event an SDL event is, if it is one; `drawable` gives a resized window's
/// size in physical pixels.
std::optional<WindowEvent> window_event_of(const SDL_Event& event, Size drawable);

/// The SDL2 + OpenGL platform. SDL's video part is started on first use and stopped when
/// the last window is gone.
class SdlPlatform final : public Platform {
 public:
  [[nodiscard]] std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override;
  [[nodiscard]] std::expected<std::unique_ptr<GpuSurface>, std::string> create_surface(
      const std::shared_ptr<Window>& window) override;
  [[nodiscard]] std::expected<render::Gpu, std::string> open_gpu(GpuSurface& surface) override;
  [[nodiscard]] std::expected<std::unique_ptr<render::Renderer>, std::string> create_renderer(
      const render::Gpu& gpu, config::RenderMode mode, Size size) override;
  std::unique_ptr<Painter> create_painter(GpuSurface& surface) override;
  std::unique_ptr<UiInput> create_ui_input(const std::shared_ptr<Window>& window,
                                           ImGuiContext* ui) override;
};

/// SDL's event loop on the main thread: one resume, then passes of waiting events, the
/// about-to-wait point and a redraw when one was asked for, until the handler exits.
class SdlEventLoop final : public EventLoop {
 public:
  /// Starts SDL's event handling. Errors: SDL's text.
  [[nodiscard]] static std::expected<SdlEventLoop, std::string> create();
  SdlEventLoop(SdlEventLoop&& other) noexcept;
  SdlEventLoop& operator=(SdlEventLoop&&) = delete;
  ~SdlEventLoop() override;

  /// Runs `handler` until it exits.
  void run(EventHandler& handler);
  void exit() override { exit_ = true; }

 private:
  SdlEventLoop() = default;
  bool owns_ = false;  // holds a reference on SDL's video part
  bool exit_ = false;
};

}  // namespace client::platform
