// The platform under the client shell, as small interfaces: the window with its cursor,
// the GPU surface that frames are drawn into, the interface toolkit's window input, and
// the events the window delivers. The SDL2 + OpenGL implementation lives beside this
// (client/platform/sdl_window.h); tests drive the shell with fakes of the same interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/config/config.h"
#include "client/input/input.h"
#include "client/render/renderer.h"
#include "client/texture/image.h"

struct ImDrawData;
struct ImGuiContext;
namespace client::gui {
class TextureStore;
}

namespace client::platform {

/// A size in physical pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Size&) const = default;
};

/// One window: its size, its redraw requests and its cursor.
class Window {
 public:
  virtual ~Window() = default;

  /// The drawable size in physical pixels (0 × 0 while minimised).
  virtual Size inner_size() const = 0;
  /// Physical pixels per logical pixel.
  virtual float scale_factor() const = 0;
  /// Asks for a redraw event at the next pass of the event loop.
  virtual void request_redraw() = 0;

  // The cursor.
  /// Asks for a locked cursor (relative motion only); true when granted.
  virtual bool lock() = 0;
  /// Asks for a cursor confined to the window; true when granted.
  virtual bool confine() = 0;
  /// Lets the cursor go: neither locked nor confined.
  virtual void release() = 0;
  virtual void show(bool visible) = 0;
};

/// How the surface is set up. Presentation waits for the display with `vsync`, else it
/// does not wait; at most two frames wait for display.
struct SurfaceConfig {
  Size size;
  bool vsync = true;

  bool operator==(const SurfaceConfig&) const = default;
};

/// The present-mode label the debug overlay shows for a vsync setting.
inline std::string vsync_label(bool vsync) {
  return vsync ? "on (Fifo)" : "OFF (auto)";
}

/// What asking the surface for its next frame gave.
namespace acquire {
/// A frame to draw into; `suboptimal` frames are drawn like any other.
struct Frame {
  bool suboptimal = false;
  bool operator==(const Frame&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
/// The window cannot be seen (minimised or hidden).
struct Occluded {
  bool operator==(const Occluded&) const = default;
};
/// The surface no longer matches the window (its drawable size changed).
struct Outdated {
  bool operator==(const Outdated&) const = default;
};
struct Lost {
  bool operator==(const Lost&) const = default;
};
/// Anything else; the text says what.
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace acquire
using Acquired = std::variant<acquire::Frame, acquire::Timeout, acquire::Occluded,
                              acquire::Outdated, acquire::Lost, acquire::Failed>;

/// The GPU side of a window: configured, then asked for a frame, drawn (the renderer's
/// target), presented.
class GpuSurface : public render::Target {
 public:
  /// Sets the surface up; a present mode the platform refuses is no error (the surface
  /// keeps presenting as it can).
  virtual void configure(const SurfaceConfig& config) = 0;
  /// The last configuration given.
  virtual const SurfaceConfig& config() const = 0;
  /// The next frame, or why there is none.
  virtual Acquired acquire() = 0;
  /// Shows the frame drawn since `acquire`.
  virtual void present() = 0;
  /// The view of the acquired frame that passes draw into; none without a GPU device.
  virtual std::shared_ptr<render::gpu::TextureView> frame_view() const { return nullptr; }
};

/// Paints the interface toolkit's draw lists over the acquired frame.
class Painter {
 public:
  virtual ~Painter() = default;
  /// Paints `data` over the frame, uploading the textures it uses from `textures` first.
  virtual void paint(const ImDrawData& data, const gui::TextureStore& textures, Size size) = 0;
};

/// What the window delivers to the handler.
namespace event {
struct Resized {
  std::uint32_t width = 0;  // physical pixels, possibly 0
  std::uint32_t height = 0;
  bool operator==(const Resized&) const = default;
};
struct CloseRequested {
  bool operator==(const CloseRequested&) const = default;
};
struct Focus {
  bool gained = false;
  bool operator==(const Focus&) const = default;
};
struct RedrawRequested {
  bool operator==(const RedrawRequested&) const = default;
};
/// A key press (a platform auto-repeat is a further press) or release. `code` is the
/// physical key's index in `input::kKeyNames`; none for a key without a known code.
struct Key {
  std::optional<std::uint8_t> code;
  bool pressed = false;
  bool repeat = false;
  bool operator==(const Key&) const = default;
};
struct MouseButton {
  input::Input::Mouse button{};
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
/// One wheel step; positive `dy` away from the user.
struct Wheel {
  float dx = 0;
  float dy = 0;
  bool operator==(const Wheel&) const = default;
};
/// An event the handler leaves to the interface toolkit (text input, cursor moves, ...).
struct Other {
  bool operator==(const Other&) const = default;
};
}  // namespace event

struct WindowEvent {
  std::variant<event::Resized, event::CloseRequested, event::Focus, event::RedrawRequested,
               event::Key, event::MouseButton, event::Wheel, event::Other>
      kind;
  const void* native = nullptr;  // the platform's own event, for the toolkit's input layer
};

/// Raw device motion, as the mouse reports it (not cursor positions).
struct MouseMotion {
  double dx = 0;
  double dy = 0;
  bool operator==(const MouseMotion&) const = default;
};

/// The interface toolkit's input for one window: takes the window's events, applies the
/// toolkit's cursor and clipboard requests.
class UiInput {
 public:
  virtual ~UiInput() = default;
  /// Feeds one event to the toolkit; true when the toolkit wants it for itself (typing into
  /// a field, a click on a window).
  virtual bool on_event(const WindowEvent& event) = 0;
  /// Prepares the toolkit's next frame with the input gathered since the last.
  virtual void new_frame() = 0;
  /// Applies the toolkit's cursor shape and clipboard requests to the window.
  virtual void apply_requests() = 0;
};

/// How a new window looks.
struct WindowAttributes {
  std::string title;
  Size logical_size;                   // the inner size asked for, in logical pixels
  std::optional<texture::Image> icon;  // RGBA; none for no icon
};

/// Makes a window and what draws into it: the SDL2 + OpenGL platform in the program,
/// fakes in tests. Errors are the platform's own texts.
class Platform {
 public:
  virtual ~Platform() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<GpuSurface>, std::string> create_surface(
      const std::shared_ptr<Window>& window) = 0;
  /// Opens the GPU device that draws into `surface`.
  [[nodiscard]] virtual std::expected<render::Gpu, std::string> open_gpu(GpuSurface& surface) = 0;
  /// The world renderer on `gpu` for `mode` at `size`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<render::Renderer>, std::string>
  create_renderer(const render::Gpu& gpu, config::RenderMode mode, Size size) = 0;
  /// The interface painter for frames of `surface` (no depth buffer, one sample, dithered).
  virtual std::unique_ptr<Painter> create_painter(GpuSurface& surface) = 0;
  /// The toolkit's input for `window`, on the toolkit context `ui` (the current one when
  /// the call is made), at the window's scale factor.
  virtual std::unique_ptr<UiInput> create_ui_input(const std::shared_ptr<Window>& window,
                                                   ImGuiContext* ui) = 0;
};

/// The loop that delivers a window's notifications, as the handler sees it.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  /// Ends the loop after the notification being handled.
  virtual void exit() = 0;
};

/// The application's side of the loop; every call comes on the main thread, one at a time.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  /// The application may now make its window.
  virtual void resumed(EventLoop& loop) = 0;
  virtual void window_event(EventLoop& loop, const WindowEvent& event) = 0;
  virtual void device_event(EventLoop& loop, const MouseMotion& motion) = 0;
  /// The loop has handled every waiting event.
  virtual void about_to_wait(EventLoop& loop) = 0;
  /// The loop has ended; the last call.
  virtual void exiting(EventLoop& loop) = 0;
};

}  // namespace client::platform
