// SDL's events as the platform's: the physical keys by name, the translation of one SDL
// event into a window event, and the event loop that hands them to the handler.
#include <SDL.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "client/platform/sdl.h"
#include "client/platform/sdl_window.h"

namespace client::platform {

using sdl_detail::kOwnerKey;
using sdl_detail::redraw_event;
using sdl_detail::sdl_error;
using sdl_detail::SdlWindow;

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
// Turns the name pairs into an array indexed by scancode at compile time, so key_code needs a
// single lookup and no string comparison at run time. Several scancodes may share a name and so an
// index: SDL_SCANCODE_BACKSLASH and SDL_SCANCODE_NONUSHASH both give the index of "Backslash". The
// way back from an index to a scancode is therefore not unique.
constexpr auto kKeyCodes = [] {
  std::array<std::uint8_t, SDL_NUM_SCANCODES> codes{};
  // Value-initialisation leaves zeros, and 0 is a real index in kKeyNames, so without this fill
  // every unlisted scancode would pass for the first named key.
  codes.fill(kNoKey);
  for (const auto& [scancode, name] : kScancodes) {
    for (std::size_t i = 0; i < input::kKeyNames.size(); ++i) {
      // A name that kKeyNames lacks matches nothing here and its scancode keeps kNoKey, without a
      // compile error. A misspelt entry in the table shows up only as a key without a code.
      if (input::kKeyNames[i] == name) codes[scancode] = static_cast<std::uint8_t>(i);
    }
  }
  return codes;
}();
// With fewer than 255 names the highest index is at most 253, so the narrowing cast above loses
// nothing and no real key collides with the 0xff marker.
static_assert(input::kKeyNames.size() < kNoKey);

// The second value carries SDL's button number for Other alone and stays 0 for the five named
// buttons. Button 6 becomes {Other, 6}, so further buttons remain distinct from each other.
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

}  // namespace

std::optional<std::uint8_t> key_code(int scancode) {
  // The range check comes before the cast and the lookup, since a negative scancode cast to size_t
  // would index far beyond the array.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return std::nullopt;
  const std::uint8_t code = kKeyCodes[static_cast<std::size_t>(scancode)];
  if (code == kNoKey) return std::nullopt;
  return code;
}

// An event without a counterpart here still comes back, as Other, so that the toolkit's input
// layer can read it through `native`. That pointer borrows `event`: the result must not be used
// after the SDL event is gone or overwritten.
std::optional<WindowEvent> window_event_of(const SDL_Event& event, Size drawable) {
  WindowEvent out{.kind = event::Other{}, .native = &event};
  // The redraw type comes from a function call at run time, so it cannot be a case label and is
  // compared ahead of the switch.
  if (event.type == redraw_event()) {
    out.kind = event::RedrawRequested{};
    return out;
  }
  switch (event.type) {
    // SDL commonly sends SDL_QUIT after the close event of the last window, so closing one window
    // can reach the handler as two CloseRequested events.
    case SDL_QUIT:
      out.kind = event::CloseRequested{};
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          out.kind = event::CloseRequested{};
          break;
        // The size comes from `drawable`, because the numbers in SDL's own event are in window
        // coordinates. On a display with two pixels per unit, an 800 by 600 window reports 1600 by
        // 1200 here.
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          out.kind = event::Resized{drawable.width, drawable.height};
          break;
        // Zero by zero agrees with what SdlWindow::inner_size gives while minimised, whatever
        // drawable size SDL still reports.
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
      // The code follows the scancode, which is the key's position, so the keyboard layout does
      // not change it. A key without a name is still delivered, with an empty code.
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
      // SDL negates the values when the system's scrolling is flipped; multiplying by -1 restores
      // the wheel's physical direction. A flipped preciseY of -1.5 becomes 1.5, and fractions of a
      // step are kept.
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      out.kind = event::Wheel{.dx = flip * event.wheel.preciseX, .dy = flip * event.wheel.preciseY};
      break;
    }
    default:
      break;
  }
  return out;
}

// SDL counts the starts of each subsystem, so this reference stands beside the ones that windows
// hold through VideoRef. On failure no loop object exists yet, and nothing has to be given back.
std::expected<SdlEventLoop, std::string> SdlEventLoop::create() {
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    return std::unexpected(sdl_error("could not start the event loop"));
  }
  SdlEventLoop loop;
  loop.owns_ = true;
  return loop;
}

// The source gives up its reference, so only the moved-to loop stops the subsystem. Without the
// exchange, returning the loop from create could release a single reference twice.
SdlEventLoop::SdlEventLoop(SdlEventLoop&& other) noexcept
    : owns_(std::exchange(other.owns_, false)), exit_(other.exit_) {}

SdlEventLoop::~SdlEventLoop() {
  if (owns_) SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// Each pass drains the queue, calls about_to_wait and then draws at most once. With a redraw, a
// key and an exposure waiting, the handler gets the key, about_to_wait and one RedrawRequested.
// `exit_` is never reset, so a loop that has exited cannot run again beyond its first and last
// calls.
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
    // Only a size change uses these numbers; for other events, or when the window no longer
    // exists, they stay 0. The size is read at delivery, so several queued resizes all report the
    // latest one.
    if (window != nullptr) SDL_GL_GetDrawableSize(window, &width, &height);
    // Relative motion goes out separately because the window event made from the same SDL event is
    // only Other, which carries no distances of its own.
    if (event.type == SDL_MOUSEMOTION) {
      handler.device_event(*this, MouseMotion{static_cast<double>(event.motion.xrel),
                                              static_cast<double>(event.motion.yrel)});
    }
    // The handler may have called exit from device_event, and then it must get nothing more but
    // exiting.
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
    // If the wait failed, `had` is false and this loop is skipped, yet about_to_wait is still
    // called.
    while (had && !exit_) {
      if (event.type == redraw_event()) {
        // The window is looked up by its id because it may have been destroyed while the event was
        // queued; both lookups can then give null.
        SDL_Window* window = SDL_GetWindowFromID(event.user.windowID);
        auto* owner = window != nullptr
                          ? static_cast<SdlWindow*>(SDL_GetWindowData(window, kOwnerKey))
                          : nullptr;
        // Clearing the flag before the frame is drawn lets the handler ask for the next one while
        // drawing. If it stayed set, request_redraw would return early and the window would stop
        // getting frames. It is cleared even when this event is merged into an earlier one.
        if (owner != nullptr) owner->redraw_delivered();
        // This has to be a copy, since the next poll overwrites `event`.
        if (!redraw) redraw = event;
      } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        if (!redraw) redraw = event;  // one frame serves both
      } else {
        deliver(event);
      }
      // Testing `exit_` first leaves the remaining events in SDL's queue instead of removing one
      // that nobody would handle.
      had = !exit_ && SDL_PollEvent(&event) != 0;
    }
    // A redraw requested from this call goes into the queue and is served in the next pass, whose
    // wait then returns at once.
    if (!exit_) handler.about_to_wait(*this);
    // The second test of `exit_` matters because about_to_wait may end the loop, and the pending
    // frame is then dropped.
    if (redraw && !exit_) deliver(*redraw);
  }
  // This is reached on every normal way out, even when the handler exits from within resumed and
  // no pass has run.
  handler.exiting(*this);
}

}  // namespace client::platform
