// The interface toolkit's SDL2 input backend, fed so that no tap between two frames is lost.
#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "client/platform/sdl.h"
#include "client/platform/sdl_window.h"

namespace client::platform {

using sdl_detail::SdlWindow;

namespace {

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

std::unique_ptr<UiInput> SdlPlatform::create_ui_input(const std::shared_ptr<Window>& window,
                                                      ImGuiContext* ui) {
  auto sdl = std::dynamic_pointer_cast<SdlWindow>(window);
  if (sdl == nullptr) return nullptr;
  return std::make_unique<SdlUiInput>(std::move(sdl), ui);
}

}  // namespace client::platform
