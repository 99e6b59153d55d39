// The SDL window that the platform's pieces share (its drawing, its events and its
// toolkit input): SDL's video part held for it, and the redraw event it posts to itself.
#pragma once

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "client/platform/window.h"

namespace client::platform::sdl_detail {

/// The event a window posts to itself when it wants to be drawn again.
std::uint32_t redraw_event();

/// `what` followed by SDL's last error.
std::string sdl_error(std::string_view what);

// The window's data slot that points back at its SdlWindow.
inline constexpr const char* kOwnerKey = "orrvik.window";

// Holds SDL's video part started for as long as one exists.
class VideoRef {
 public:
  static std::expected<VideoRef, std::string> take() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(sdl_error("SDL video"));
    return VideoRef(true);
  }
  VideoRef(VideoRef&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  VideoRef& operator=(VideoRef&&) = delete;
  ~VideoRef() {
    if (held_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

 private:
  explicit VideoRef(bool held) : held_(held) {}
  bool held_;
};

class SdlWindow final : public Window {
 public:
  SdlWindow(VideoRef video, SDL_Window* window) : video_(std::move(video)), window_(window) {
    SDL_SetWindowData(window_, kOwnerKey, this);
  }
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;
  ~SdlWindow() override {
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(window_);
  }

  Size inner_size() const override {
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0) return {};
    return {static_cast<std::uint32_t>(std::max(width, 0)),
            static_cast<std::uint32_t>(std::max(height, 0))};
  }
  float scale_factor() const override {
    int logical = 0;
    int drawable = 0;
    SDL_GetWindowSize(window_, &logical, nullptr);
    SDL_GL_GetDrawableSize(window_, &drawable, nullptr);
    return logical > 0 && drawable > 0 ? static_cast<float>(drawable) / logical : 1.0f;
  }
  void request_redraw() override {
    if (redraw_ || redraw_event() == static_cast<std::uint32_t>(-1)) return;
    SDL_Event event{};
    event.type = redraw_event();
    event.user.windowID = SDL_GetWindowID(window_);
    redraw_ = SDL_PushEvent(&event) == 1;
  }

  bool lock() override { return SDL_SetRelativeMouseMode(SDL_TRUE) == 0; }
  bool confine() override {
    SDL_SetWindowGrab(window_, SDL_TRUE);
    return SDL_GetWindowGrab(window_) == SDL_TRUE;
  }
  void release() override {
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_SetWindowGrab(window_, SDL_FALSE);
  }
  void show(bool visible) override { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

  SDL_Window* sdl() const { return window_; }
  SDL_GLContext context() const { return context_; }
  void set_context(SDL_GLContext context) { context_ = context; }
  /// The posted redraw has arrived: a new one may be posted.
  void redraw_delivered() { redraw_ = false; }

 private:
  VideoRef video_;  // released after the window
  SDL_Window* window_;
  SDL_GLContext context_ = nullptr;  // owned; made by the surface
  bool redraw_ = false;              // a redraw event is on its way
};

}  // namespace client::platform::sdl_detail
