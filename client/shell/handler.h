// The window handler: what the client does with each notification of the window's event
// loop. It makes the window and everything drawn into it when the loop resumes, turns keys,
// buttons, the wheel and mouse motion into the in-world session's actions, keeps the cursor
// grabbed or free, draws a frame on each redraw and tears down in a fixed order at the end.
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/gui/textures.h"
#include "client/platform/window.h"
#include "client/render/renderer.h"
#include "client/shell/client.h"
#include "client/shell/keys.h"
#include "core/base/error.h"

namespace client::gui {
class Toolkit;
}

namespace client {

/// What exists only while the window does.
struct Surface {
  Stage stage;                                        // the screen shown
  std::unique_ptr<platform::UiInput> ui_input;        // window events into the toolkit
  std::optional<gui::TextureId> atlas_texture;        // block atlas registered for item icons
  render::Gpu gpu;                                    // the open device
  std::unique_ptr<platform::Painter> painter;         // paints the toolkit's frames
  std::shared_ptr<platform::Window> window;           // shared: the surface and painter use it
  std::unique_ptr<platform::GpuSurface> gpu_surface;  // what frames are drawn into
  std::unique_ptr<gui::Toolkit> ui;                   // the toolkit's context
  platform::Platform* platform = nullptr;             // made the window; outlives it
  std::uint32_t width = 1;                            // physical pixels, at least 1
  std::uint32_t height = 1;

  // Defined beside the handler, where the front menu and the session are complete types.
  // Dropping a Surface lets go of the stage first and the window last: the toolkit's input
  // before its context, the GPU objects before the window whose context they draw into.
  Surface();
  Surface(Surface&&) noexcept;
  Surface& operator=(Surface&&) noexcept;
  ~Surface();

  /// The surface's configuration for the stored size and a vsync setting.
  platform::SurfaceConfig surface_config(bool vsync) const;
  /// Stores a new size (each side at least 1) and configures the GPU surface for it.
  void resize(platform::Size size, bool vsync);
};

/// The window's title and the inner size asked for, in logical pixels.
inline constexpr std::string_view kWindowTitle = "Orrvik";
inline constexpr platform::Size kWindowSize{1280, 720};

/// The window icon: the embedded PNG decoded; none when it does not decode to RGBA.
std::optional<texture::Image> window_icon();

/// The client's side of the window's event loop. A failure while the window is made is
/// stored in the client's `fatal_error` and ends the loop.
class WindowHandler final : public platform::EventHandler {
 public:
  WindowHandler(Client& client, platform::Platform& platform)
      : client_(client), platform_(platform) {}

  void resumed(platform::EventLoop& loop) override;
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event) override;
  void device_event(platform::EventLoop& loop, const platform::MouseMotion& motion) override;
  void about_to_wait(platform::EventLoop& loop) override;
  void exiting(platform::EventLoop& loop) override;

 private:
  /// Makes the window and what draws into it (the resume steps); the error text of the
  /// step that failed.
  std::expected<void, std::string> make_surface();

  Client& client_;
  platform::Platform& platform_;
};

/// Runs the SDL event loop with a `WindowHandler` over `client` until it ends.
/// Errors: the loop cannot be created.
[[nodiscard]] std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client& client);

}  // namespace client
