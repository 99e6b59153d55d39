#include "client/platform/sdl.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "client/gui/textures.h"
#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/gpu_renderer.h"
#include "client/render/null_renderer.h"
#include "client/render/paint_ui.h"

namespace client::platform {
namespace {

// Physical keys by SDL scancode, named as the bindings name them.
constexpr std::pair<SDL_Scancode, std::string_view> kScancodes[] = {
    {SDL_SCANCODE_A, "KeyA"},
    {SDL_SCANCODE_B, "KeyB"},
    {SDL_SCANCODE_C, "KeyC"},
    {SDL_SCANCODE_D, "KeyD"},
    {SDL_SCANCODE_E, "KeyE"},
    {SDL_SCANCODE_F, "KeyF"},
    {SDL_SCANCODE_G, "KeyG"},
    {SDL_SCANCODE_H, "KeyH"},
    {SDL_SCANCODE_I, "KeyI"},
    {SDL_SCANCODE_J, "KeyJ"},
    {SDL_SCANCODE_K, "KeyK"},
    {SDL_SCANCODE_L, "KeyL"},
    {SDL_SCANCODE_M, "KeyM"},
    {SDL_SCANCODE_N, "KeyN"},
    {SDL_SCANCODE_O, "KeyO"},
    {SDL_SCANCODE_P, "KeyP"},
    {SDL_SCANCODE_Q, "KeyQ"},
    {SDL_SCANCODE_R, "KeyR"},
    {SDL_SCANCODE_S, "KeyS"},
    {SDL_SCANCODE_T, "KeyT"},
    {SDL_SCANCODE_U, "KeyU"},
    {SDL_SCANCODE_V, "KeyV"},
    {SDL_SCANCODE_W, "KeyW"},
    {SDL_SCANCODE_X, "KeyX"},
    {SDL_SCANCODE_Y, "KeyY"},
    {SDL_SCANCODE_Z, "KeyZ"},
    {SDL_SCANCODE_1, "Digit1"},
    {SDL_SCANCODE_2, "Digit2"},
    {SDL_SCANCODE_3, "Digit3"},
    {SDL_SCANCODE_4, "Digit4"},
    {SDL_SCANCODE_5, "Digit5"},
    {SDL_SCANCODE_6, "Digit6"},
    {SDL_SCANCODE_7, "Digit7"},
    {SDL_SCANCODE_8, "Digit8"},
    {SDL_SCANCODE_9, "Digit9"},
    {SDL_SCANCODE_0, "Digit0"},
    {SDL_SCANCODE_RETURN, "Enter"},
    {SDL_SCANCODE_ESCAPE, "Escape"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_MINUS, "Minus"},
    {SDL_SCANCODE_EQUALS, "Equal"},
    {SDL_SCANCODE_LEFTBRACKET, "BracketLeft"},
    {SDL_SCANCODE_RIGHTBRACKET, "BracketRight"},
    {SDL_SCANCODE_BACKSLASH, "Backslash"},
    {SDL_SCANCODE_NONUSHASH, "Backslash"},  // the same physical position on ISO boards
    {SDL_SCANCODE_SEMICOLON, "Semicolon"},
    {SDL_SCANCODE_APOSTROPHE, "Quote"},
    {SDL_SCANCODE_GRAVE, "Backquote"},
    {SDL_SCANCODE_COMMA, "Comma"},
    {SDL_SCANCODE_PERIOD, "Period"},
    {SDL_SCANCODE_SLASH, "Slash"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_F1, "F1"},
    {SDL_SCANCODE_F2, "F2"},
    {SDL_SCANCODE_F3, "F3"},
    {SDL_SCANCODE_F4, "F4"},
    {SDL_SCANCODE_F5, "F5"},
    {SDL_SCANCODE_F6, "F6"},
    {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F8, "F8"},
    {SDL_SCANCODE_F9, "F9"},
    {SDL_SCANCODE_F10, "F10"},
    {SDL_SCANCODE_F11, "F11"},
    {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_PRINTSCREEN, "PrintScreen"},
    {SDL_SCANCODE_SCROLLLOCK, "ScrollLock"},
    {SDL_SCANCODE_PAUSE, "Pause"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_DELETE, "Delete"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_RIGHT, "ArrowRight"},
    {SDL_SCANCODE_LEFT, "ArrowLeft"},
    {SDL_SCANCODE_DOWN, "ArrowDown"},
    {SDL_SCANCODE_UP, "ArrowUp"},
    {SDL_SCANCODE_NUMLOCKCLEAR, "NumLock"},
    {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide"},
    {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply"},
    {SDL_SCANCODE_KP_MINUS, "NumpadSubtract"},
    {SDL_SCANCODE_KP_PLUS, "NumpadAdd"},
    {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
    {SDL_SCANCODE_KP_1, "Numpad1"},
    {SDL_SCANCODE_KP_2, "Numpad2"},
    {SDL_SCANCODE_KP_3, "Numpad3"},
    {SDL_SCANCODE_KP_4, "Numpad4"},
    {SDL_SCANCODE_KP_5, "Numpad5"},
    {SDL_SCANCODE_KP_6, "Numpad6"},
    {SDL_SCANCODE_KP_7, "Numpad7"},
    {SDL_SCANCODE_KP_8, "Numpad8"},
    {SDL_SCANCODE_KP_9, "Numpad9"},
    {SDL_SCANCODE_KP_0, "Numpad0"},
    {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal"},
    {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
    {SDL_SCANCODE_APPLICATION, "ContextMenu"},
    {SDL_SCANCODE_POWER, "Power"},
    {SDL_SCANCODE_KP_EQUALS, "NumpadEqual"},
    {SDL_SCANCODE_F13, "F13"},
    {SDL_SCANCODE_F14, "F14"},
    {SDL_SCANCODE_F15, "F15"},
    {SDL_SCANCODE_F16, "F16"},
    {SDL_SCANCODE_F17, "F17"},
    {SDL_SCANCODE_F18, "F18"},
    {SDL_SCANCODE_F19, "F19"},
    {SDL_SCANCODE_F20, "F20"},
    {SDL_SCANCODE_F21, "F21"},
    {SDL_SCANCODE_F22, "F22"},
    {SDL_SCANCODE_F23, "F23"},
    {SDL_SCANCODE_F24, "F24"},
    {SDL_SCANCODE_HELP, "Help"},
    {SDL_SCANCODE_SELECT, "Select"},
    {SDL_SCANCODE_STOP, "BrowserStop"},
    {SDL_SCANCODE_AGAIN, "Again"},
    {SDL_SCANCODE_UNDO, "Undo"},
    {SDL_SCANCODE_CUT, "Cut"},
    {SDL_SCANCODE_COPY, "Copy"},
    {SDL_SCANCODE_PASTE, "Paste"},
    {SDL_SCANCODE_FIND, "Find"},
    {SDL_SCANCODE_MUTE, "AudioVolumeMute"},
    {SDL_SCANCODE_VOLUMEUP, "AudioVolumeUp"},
    {SDL_SCANCODE_VOLUMEDOWN, "AudioVolumeDown"},
    {SDL_SCANCODE_KP_COMMA, "NumpadComma"},
    {SDL_SCANCODE_INTERNATIONAL1, "IntlRo"},
    {SDL_SCANCODE_INTERNATIONAL2, "KanaMode"},
    {SDL_SCANCODE_INTERNATIONAL3, "IntlYen"},
    {SDL_SCANCODE_INTERNATIONAL4, "Convert"},
    {SDL_SCANCODE_INTERNATIONAL5, "NonConvert"},
    {SDL_SCANCODE_LANG1, "Lang1"},
    {SDL_SCANCODE_LANG2, "Lang2"},
    {SDL_SCANCODE_LANG3, "Lang3"},
    {SDL_SCANCODE_LANG4, "Lang4"},
    {SDL_SCANCODE_LANG5, "Lang5"},
    {SDL_SCANCODE_KP_LEFTPAREN, "NumpadParenLeft"},
    {SDL_SCANCODE_KP_RIGHTPAREN, "NumpadParenRight"},
    {SDL_SCANCODE_KP_BACKSPACE, "NumpadBackspace"},
    {SDL_SCANCODE_KP_HASH, "NumpadHash"},
    {SDL_SCANCODE_KP_MEMSTORE, "NumpadMemoryStore"},
    {SDL_SCANCODE_KP_MEMRECALL, "NumpadMemoryRecall"},
    {SDL_SCANCODE_KP_MEMCLEAR, "NumpadMemoryClear"},
    {SDL_SCANCODE_KP_MEMADD, "NumpadMemoryAdd"},
    {SDL_SCANCODE_KP_MEMSUBTRACT, "NumpadMemorySubtract"},
    {SDL_SCANCODE_KP_CLEAR, "NumpadClear"},
    {SDL_SCANCODE_KP_CLEARENTRY, "NumpadClearEntry"},
    {SDL_SCANCODE_LCTRL, "ControlLeft"},
    {SDL_SCANCODE_LSHIFT, "ShiftLeft"},
    {SDL_SCANCODE_LALT, "AltLeft"},
    {SDL_SCANCODE_LGUI, "SuperLeft"},
    {SDL_SCANCODE_RCTRL, "ControlRight"},
    {SDL_SCANCODE_RSHIFT, "ShiftRight"},
    {SDL_SCANCODE_RALT, "AltRight"},
    {SDL_SCANCODE_RGUI, "SuperRight"},
    {SDL_SCANCODE_AUDIONEXT, "MediaTrackNext"},
    {SDL_SCANCODE_AUDIOPREV, "MediaTrackPrevious"},
    {SDL_SCANCODE_AUDIOSTOP, "MediaStop"},
    {SDL_SCANCODE_AUDIOPLAY, "MediaPlayPause"},
    {SDL_SCANCODE_MEDIASELECT, "MediaSelect"},
    {SDL_SCANCODE_MAIL, "LaunchMail"},
    {SDL_SCANCODE_CALCULATOR, "LaunchApp2"},
    {SDL_SCANCODE_COMPUTER, "LaunchApp1"},
    {SDL_SCANCODE_AC_SEARCH, "BrowserSearch"},
    {SDL_SCANCODE_AC_HOME, "BrowserHome"},
    {SDL_SCANCODE_AC_BACK, "BrowserBack"},
    {SDL_SCANCODE_AC_FORWARD, "BrowserForward"},
    {SDL_SCANCODE_AC_STOP, "BrowserStop"},
    {SDL_SCANCODE_AC_REFRESH, "BrowserRefresh"},
    {SDL_SCANCODE_AC_BOOKMARKS, "BrowserFavorites"},
    {SDL_SCANCODE_EJECT, "Eject"},
    {SDL_SCANCODE_SLEEP, "Sleep"},
};

// Key codes by scancode, 0xff for none; built from the table above once.
constexpr std::uint8_t kNoKey = 0xff;
constexpr auto kKeyCodes = [] {
  std::array<std::uint8_t, SDL_NUM_SCANCODES> codes{};
  codes.fill(kNoKey);
  for (const auto& [scancode, name] : kScancodes) {
    for (std::size_t i = 0; i < input::kKeyNames.size(); ++i) {
      if (input::kKeyNames[i] == name) codes[scancode] = static_cast<std::uint8_t>(i);
    }
  }
  return codes;
}();
static_assert(input::kKeyNames.size() < kNoKey);

input::Input::Mouse mouse_button(std::uint8_t button) {
  using Button = input::Input::Button;
  switch (button) {
    case SDL_BUTTON_LEFT:
      return {Button::Left, 0};
    case SDL_BUTTON_RIGHT:
      return {Button::Right, 0};
    case SDL_BUTTON_MIDDLE:
      return {Button::Middle, 0};
    case SDL_BUTTON_X1:
      return {Button::Back, 0};
    case SDL_BUTTON_X2:
      return {Button::Forward, 0};
    default:
      return {Button::Other, button};
  }
}

// The event a window posts to itself when it wants to be drawn again.
std::uint32_t redraw_event() {
  static const std::uint32_t type = SDL_RegisterEvents(1);
  return type;
}

std::string sdl_error(std::string_view what) {
  return std::string(what) + ": " + SDL_GetError();
}

// The window's data slot that points back at its SdlWindow.
constexpr const char* kOwnerKey = "orrvik.window";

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

// The window's GL context as the GPU layer's adapter: made current on request, kept alive
// (with the window) by what it answers.
class SdlInstance final : public render::gpu::Instance {
 public:
  explicit SdlInstance(std::shared_ptr<SdlWindow> window) : window_(std::move(window)) {}
  std::expected<std::shared_ptr<void>, std::string> request_adapter() override {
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
    make_target();
  }
  const SurfaceConfig& config() const override { return config_; }

  Acquired acquire() override {
    const auto flags = SDL_GetWindowFlags(window_->sdl());
    if ((flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0) return acquire::Occluded{};
    if (window_->inner_size() != config_.size) return acquire::Outdated{};
    if (SDL_GL_MakeCurrent(window_->sdl(), window_->context()) != 0) {
      return acquire::Failed{sdl_error("the GL context")};
    }
    return acquire::Frame{};
  }

  void clear(const char* label, std::array<float, 4> rgba) override {
    if (view_ == nullptr) return;
    auto encoder = gpu_.device->create_command_encoder(label);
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
    const std::uint32_t width = std::max(config_.size.width, 1u);
    const std::uint32_t height = std::max(config_.size.height, 1u);
    if (texture_ != nullptr && texture_->width() == width && texture_->height() == height) return;
    view_.reset();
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
    context_->set_zoom(data.FramebufferScale.x > 0 ? data.FramebufferScale.x / scale : 1.0f);
    render::UiSurface ui{.gpu = gpu,
                         .scale_factor = scale,
                         .context = context_,
                         .painter = painter_.get(),
                         .width = std::max(size.width, 1u),
                         .height = std::max(size.height, 1u)};
    render::paint_ui(ui, data, delta, target);
  }

 private:
  GlSurface& surface_;
  std::shared_ptr<render::UiContext> context_;
  std::unique_ptr<render::UiPainter> painter_;
  std::set<gui::TextureId> uploaded_;
};

// Dear ImGui reads key and button state once a frame, so a press and its release that both
// arrive between two frames would cancel out and the tap be lost. A release whose press came
// since the last frame is therefore held back, with every event behind it (keys, buttons and
// text stay in their order), until that frame has seen the press.
class SdlUiInput final : public UiInput {
 public:
  SdlUiInput(std::shared_ptr<SdlWindow> window, ImGuiContext* ui)
      : window_(std::move(window)), ui_(ui) {
    ImGui::SetCurrentContext(ui_);
    ImGui_ImplSDL2_InitForOpenGL(window_->sdl(), window_->context());
  }
  SdlUiInput(const SdlUiInput&) = delete;
  SdlUiInput& operator=(const SdlUiInput&) = delete;
  ~SdlUiInput() override {
    ImGui::SetCurrentContext(ui_);
    ImGui_ImplSDL2_Shutdown();
  }

  bool on_event(const WindowEvent& event) override {
    if (event.native == nullptr) return false;
    ImGui::SetCurrentContext(ui_);
    catch_up();
    const auto& sdl = *static_cast<const SDL_Event*>(event.native);
    if (!held_.empty() || releases_fresh_press(sdl)) {
      held_.push_back(sdl);
    } else {
      feed(sdl);
    }
    const ImGuiIO& io = ImGui::GetIO();
    switch (sdl.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
      case SDL_TEXTINPUT:
        return io.WantCaptureKeyboard;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
      case SDL_MOUSEWHEEL:
      case SDL_MOUSEMOTION:
        return io.WantCaptureMouse;
      default:
        return false;
    }
  }
  void new_frame() override {
    ImGui::SetCurrentContext(ui_);
    catch_up();
    ImGui_ImplSDL2_NewFrame();
    // The buttons as the events fed so far left them (the backend would read the device's
    // present state, in which a held-back release has already happened).
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
    // This frame reads the state once the call returns; what was held back goes in after.
    fresh_keys_.clear();
    fresh_buttons_ = {};
    due_ = true;
  }
  // The backend sets the cursor shape in its frame start and serves the clipboard itself.
  void apply_requests() override {}

 private:
  /// The toolkit's button index of an SDL button; none for buttons it does not track here.
  static std::optional<std::size_t> button_of(std::uint8_t button) {
    switch (button) {
      case SDL_BUTTON_LEFT:
        return 0;
      case SDL_BUTTON_RIGHT:
        return 1;
      case SDL_BUTTON_MIDDLE:
        return 2;
      default:
        return std::nullopt;
    }
  }

  bool releases_fresh_press(const SDL_Event& sdl) const {
    if (sdl.type == SDL_KEYUP) return fresh_keys_.contains(sdl.key.keysym.scancode);
    if (sdl.type == SDL_MOUSEBUTTONUP) {
      const auto button = button_of(sdl.button.button);
      return button && fresh_buttons_[*button];
    }
    return false;
  }

  void feed(const SDL_Event& sdl) {
    ImGui_ImplSDL2_ProcessEvent(&sdl);
    switch (sdl.type) {
      case SDL_KEYDOWN:
        fresh_keys_.insert(sdl.key.keysym.scancode);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (const auto button = button_of(sdl.button.button)) {
          const bool down = sdl.type == SDL_MOUSEBUTTONDOWN;
          buttons_[*button] = down;
          if (down) fresh_buttons_[*button] = true;
        }
        break;
      case SDL_WINDOWEVENT:
        // A release outside a window that lost the focus may never come.
        if (sdl.window.event == SDL_WINDOWEVENT_FOCUS_LOST) buttons_ = {};
        break;
      default:
        break;
    }
  }

  /// Feeds what was held back, once the frame that saw the presses has read the state, up
  /// to the next release of a press fed in this pass.
  void catch_up() {
    if (!std::exchange(due_, false)) return;
    while (!held_.empty() && !releases_fresh_press(held_.front())) {
      feed(held_.front());
      held_.pop_front();
    }
  }

  std::shared_ptr<SdlWindow> window_;
  ImGuiContext* ui_;
  std::deque<SDL_Event> held_;            // events waiting for the next frame, in order
  std::set<int> fresh_keys_;              // scancodes pressed since the last frame started
  std::array<bool, 3> fresh_buttons_{};   // buttons pressed since then
  std::array<bool, 3> buttons_{};         // buttons down as fed
  bool due_ = false;                      // a frame has started since the last catch-up
};

}  // namespace

std::optional<std::uint8_t> key_code(int scancode) {
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return std::nullopt;
  const std::uint8_t code = kKeyCodes[static_cast<std::size_t>(scancode)];
  if (code == kNoKey) return std::nullopt;
  return code;
}

std::optional<WindowEvent> window_event_of(const SDL_Event& event, Size drawable) {
  WindowEvent out{.kind = event::Other{}, .native = &event};
  if (event.type == redraw_event()) {
    out.kind = event::RedrawRequested{};
    return out;
  }
  switch (event.type) {
    case SDL_QUIT:
      out.kind = event::CloseRequested{};
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          out.kind = event::CloseRequested{};
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          out.kind = event::Resized{drawable.width, drawable.height};
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
          out.kind = event::Resized{0, 0};
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          out.kind = event::Focus{true};
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          out.kind = event::Focus{false};
          break;
        case SDL_WINDOWEVENT_EXPOSED:
          out.kind = event::RedrawRequested{};
          break;
        default:
          break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      out.kind = event::Key{.code = key_code(event.key.keysym.scancode),
                            .pressed = event.type == SDL_KEYDOWN,
                            .repeat = event.key.repeat != 0};
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      out.kind = event::MouseButton{.button = mouse_button(event.button.button),
                                    .pressed = event.type == SDL_MOUSEBUTTONDOWN};
      break;
    case SDL_MOUSEWHEEL: {
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      out.kind = event::Wheel{.dx = flip * event.wheel.preciseX, .dy = flip * event.wheel.preciseY};
      break;
    }
    default:
      break;
  }
  return out;
}

std::expected<std::shared_ptr<Window>, std::string> SdlPlatform::create_window(
    const WindowAttributes& attributes) {
  auto video = VideoRef::take();
  if (!video) return std::unexpected(video.error());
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
  if (const auto& icon = attributes.icon;
      icon && icon->pixels.size() == std::size_t{icon->width} * icon->height * 4) {
    // A refused icon leaves the window without one.
    SDL_Surface* pixels = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(icon->pixels.data()), static_cast<int>(icon->width),
        static_cast<int>(icon->height), 32, static_cast<int>(icon->width * 4),
        SDL_PIXELFORMAT_RGBA32);
    if (pixels != nullptr) {
      SDL_SetWindowIcon(window, pixels);
      SDL_FreeSurface(pixels);
    }
  }
  return std::make_shared<SdlWindow>(std::move(*video), window);
}

std::expected<std::unique_ptr<GpuSurface>, std::string> SdlPlatform::create_surface(
    const std::shared_ptr<Window>& window) {
  auto sdl = std::dynamic_pointer_cast<SdlWindow>(window);
  if (sdl == nullptr) return std::unexpected("the window is not an SDL window");
  SDL_GLContext context = SDL_GL_CreateContext(sdl->sdl());
  if (context == nullptr) {
    return std::unexpected(sdl_error("could not create an OpenGL 4.5 core context"));
  }
  sdl->set_context(context);
  return std::make_unique<GlSurface>(std::move(sdl));
}

std::expected<render::Gpu, std::string> SdlPlatform::open_gpu(GpuSurface& surface) {
  auto& gl = dynamic_cast<GlSurface&>(surface);
  SdlInstance instance(gl.window());
  auto gpu = render::Gpu::open(instance, &gl);
  if (!gpu) return std::unexpected(gpu.error().message());
  gl.attach(*gpu);
  return std::move(*gpu);
}

std::expected<std::unique_ptr<render::Renderer>, std::string> SdlPlatform::create_renderer(
    const render::Gpu& gpu, config::RenderMode mode, Size size) {
  // Without a device nothing can be drawn: the stand-in keeps the session's state.
  if (gpu.device == nullptr) return std::make_unique<render::NullRenderer>();
  return std::make_unique<render::GpuRenderer>(gpu.clone(), static_cast<std::uint8_t>(mode),
                                               size.width, size.height);
}

std::unique_ptr<Painter> SdlPlatform::create_painter(GpuSurface& surface) {
  return std::make_unique<SdlPainter>(dynamic_cast<GlSurface&>(surface));
}

std::unique_ptr<UiInput> SdlPlatform::create_ui_input(const std::shared_ptr<Window>& window,
                                                      ImGuiContext* ui) {
  auto sdl = std::dynamic_pointer_cast<SdlWindow>(window);
  if (sdl == nullptr) return nullptr;
  return std::make_unique<SdlUiInput>(std::move(sdl), ui);
}

std::expected<SdlEventLoop, std::string> SdlEventLoop::create() {
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    return std::unexpected(sdl_error("could not start the event loop"));
  }
  SdlEventLoop loop;
  loop.owns_ = true;
  return loop;
}

SdlEventLoop::SdlEventLoop(SdlEventLoop&& other) noexcept
    : owns_(std::exchange(other.owns_, false)), exit_(other.exit_) {}

SdlEventLoop::~SdlEventLoop() {
  if (owns_) SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

void SdlEventLoop::run(EventHandler& handler) {
  handler.resumed(*this);
  // One event to the handler: raw motion as device motion, then as a window event.
  const auto deliver = [&](const SDL_Event& event) {
    SDL_Window* window = nullptr;
    if (event.type == SDL_WINDOWEVENT || event.type == redraw_event()) {
      window = SDL_GetWindowFromID(event.type == SDL_WINDOWEVENT ? event.window.windowID
                                                                 : event.user.windowID);
    }
    int width = 0;
    int height = 0;
    if (window != nullptr) SDL_GL_GetDrawableSize(window, &width, &height);
    if (event.type == SDL_MOUSEMOTION) {
      handler.device_event(*this, MouseMotion{static_cast<double>(event.motion.xrel),
                                              static_cast<double>(event.motion.yrel)});
    }
    if (exit_) return;
    if (auto translated = window_event_of(
            event, Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})) {
      handler.window_event(*this, *translated);
    }
  };
  SDL_Event event;
  while (!exit_) {
    // Block until something happens; a window that wants frames posts itself redraws.
    bool had = SDL_WaitEvent(&event) != 0;
    // The redraw posted at the last pass's end sits in the queue ahead of whatever came
    // while that frame was drawn (a close, a key): it is drawn after them, once (an exposed
    // window's redraw with it), at this pass's end, so nothing waits a further frame.
    std::optional<SDL_Event> redraw;
    while (had && !exit_) {
      if (event.type == redraw_event()) {
        SDL_Window* window = SDL_GetWindowFromID(event.user.windowID);
        auto* owner = window != nullptr
                          ? static_cast<SdlWindow*>(SDL_GetWindowData(window, kOwnerKey))
                          : nullptr;
        if (owner != nullptr) owner->redraw_delivered();
        if (!redraw) redraw = event;
      } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        if (!redraw) redraw = event;  // one frame serves both
      } else {
        deliver(event);
      }
      had = !exit_ && SDL_PollEvent(&event) != 0;
    }
    if (!exit_) handler.about_to_wait(*this);
    if (redraw && !exit_) deliver(*redraw);
  }
  handler.exiting(*this);
}

}  // namespace client::platform
