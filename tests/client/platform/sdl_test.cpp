#include "client/platform/sdl.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../texture/png_writer.h"
#include "client/app/app.h"
#include "client/gui/toolkit.h"
#include "client/render/gpu/gpu.h"
#include "client/shell/frame.h"
#include "client/shell/handler.h"
#include "tests/client/support/fake_platform.h"
#include "tests/client/support/joined_session.h"

namespace sdl_window_test {

namespace platform = client::platform;
namespace event = platform::event;
using client::input::Input;

std::uint8_t code(std::string_view name) {
  return std::get<Input::Key>(client::input::parse_key(name)->value).code;
}

TEST(KeyCodes, ScancodesLandOnTheirKeyNames) {
  const std::pair<SDL_Scancode, std::string_view> cases[] = {
      {SDL_SCANCODE_A, "KeyA"},
      {SDL_SCANCODE_Z, "KeyZ"},
      {SDL_SCANCODE_0, "Digit0"},
      {SDL_SCANCODE_1, "Digit1"},
      {SDL_SCANCODE_ESCAPE, "Escape"},
      {SDL_SCANCODE_SPACE, "Space"},
      {SDL_SCANCODE_GRAVE, "Backquote"},
      {SDL_SCANCODE_APOSTROPHE, "Quote"},
      {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
      {SDL_SCANCODE_F1, "F1"},
      {SDL_SCANCODE_F24, "F24"},
      {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
      {SDL_SCANCODE_KP_0, "Numpad0"},
      {SDL_SCANCODE_KP_MEMSUBTRACT, "NumpadMemorySubtract"},
      {SDL_SCANCODE_LCTRL, "ControlLeft"},
      {SDL_SCANCODE_RGUI, "SuperRight"},
      {SDL_SCANCODE_UP, "ArrowUp"},
      {SDL_SCANCODE_AUDIOPLAY, "MediaPlayPause"},
      {SDL_SCANCODE_AC_BOOKMARKS, "BrowserFavorites"},
      {SDL_SCANCODE_SLEEP, "Sleep"},
  };
  for (const auto& [scancode, name] : cases) {
    EXPECT_EQ(platform::key_code(scancode), code(name)) << name;
  }
  for (int unknown : {-1, static_cast<int>(SDL_SCANCODE_UNKNOWN), 400,
                      static_cast<int>(SDL_NUM_SCANCODES), 99999}) {
    EXPECT_EQ(platform::key_code(unknown), std::nullopt) << unknown;
  }
  // Every named scancode maps to a distinct key but the two backslash positions.
  std::vector<int> seen(client::input::kKeyNames.size());
  int mapped = 0;
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
    if (auto key = platform::key_code(scancode)) {
      ++seen[*key];
      ++mapped;
    }
  }
  EXPECT_GE(mapped, 170);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (client::input::kKeyNames[i] == "Backslash" ||
        client::input::kKeyNames[i] == "BrowserStop") {
      EXPECT_EQ(seen[i], 2) << client::input::kKeyNames[i];
    } else {
      EXPECT_LE(seen[i], 1) << client::input::kKeyNames[i];
    }
  }
}

TEST(WindowEvents, SdlEventsBecomeTheHandlersEvents) {
  SDL_Event e{};
  auto of = [&](platform::Size drawable = {}) { return platform::window_event_of(e, drawable); };

  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = SDL_SCANCODE_W;
  e.key.repeat = 1;
  EXPECT_EQ(std::get<event::Key>(of()->kind),
            (event::Key{.code = code("KeyW"), .pressed = true, .repeat = true}));
  EXPECT_EQ(of()->native, &e);
  e.type = SDL_KEYUP;
  e.key.repeat = 0;
  e.key.keysym.scancode = SDL_SCANCODE_UNKNOWN;
  EXPECT_EQ(std::get<event::Key>(of()->kind), (event::Key{.code = std::nullopt, .pressed = false}));

  e = {};
  e.type = SDL_MOUSEBUTTONDOWN;
  const std::pair<std::uint8_t, Input::Mouse> buttons[] = {
      {SDL_BUTTON_LEFT, {Input::Button::Left, 0}},
      {SDL_BUTTON_RIGHT, {Input::Button::Right, 0}},
      {SDL_BUTTON_MIDDLE, {Input::Button::Middle, 0}},
      {SDL_BUTTON_X1, {Input::Button::Back, 0}},
      {SDL_BUTTON_X2, {Input::Button::Forward, 0}},
      {7, {Input::Button::Other, 7}},
  };
  for (const auto& [sdl, mouse] : buttons) {
    e.button.button = sdl;
    EXPECT_EQ(std::get<event::MouseButton>(of()->kind),
              (event::MouseButton{.button = mouse, .pressed = true}));
  }

  e = {};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseY = -2;
  e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  EXPECT_EQ(std::get<event::Wheel>(of()->kind), (event::Wheel{.dx = 0, .dy = 2}));

  e = {};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  EXPECT_EQ(std::get<event::Resized>(of({640, 360})->kind), (event::Resized{640, 360}));
  e.window.event = SDL_WINDOWEVENT_MINIMIZED;
  EXPECT_EQ(std::get<event::Resized>(of({640, 360})->kind), (event::Resized{0, 0}));
  e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  EXPECT_EQ(std::get<event::Focus>(of()->kind), event::Focus{false});
  e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  EXPECT_EQ(std::get<event::Focus>(of()->kind), event::Focus{true});
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  EXPECT_TRUE(std::holds_alternative<event::CloseRequested>(of()->kind));
  e.window.event = SDL_WINDOWEVENT_MOVED;
  EXPECT_TRUE(std::holds_alternative<event::Other>(of()->kind));

  e = {};
  e.type = SDL_QUIT;
  EXPECT_TRUE(std::holds_alternative<event::CloseRequested>(of()->kind));
  e.type = SDL_TEXTINPUT;
  EXPECT_TRUE(std::holds_alternative<event::Other>(of()->kind));
  EXPECT_EQ(of()->native, &e);
}

TEST(WindowIcon, TheEmbeddedIconIsA256SquareRgbaImage) {
  const auto icon = client::window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  ASSERT_EQ(icon->pixels.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon->pixels[3], 0);                            // a transparent corner
  EXPECT_EQ(icon->pixels[(128 * 256 + 128) * 4 + 3], 255);  // an opaque middle
}

// Under a real X server (xvfb-run): the window, its GL 4.5 core context, the surface's
// outcomes and the event loop. Xvfb refuses vsync and window grabs; both are no error.
class WindowUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // Held to the end of the process: SDL then never unloads the GL driver and X libraries
    // it loaded, so the leak checker can name them (and its suppressions match) at exit.
    static const bool video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    ASSERT_TRUE(video) << SDL_GetError();
  }
};

TEST_F(WindowUnderX, OpensTitledWindowClearsAndReportsSurfaceOutcomes) {
  platform::SdlPlatform sdl;
  auto window = sdl.create_window({.title = std::string(client::kWindowTitle),
                                   .logical_size = client::kWindowSize,
                                   .icon = client::window_icon()});
  ASSERT_TRUE(window) << window.error();
  auto surface = sdl.create_surface(*window);
  ASSERT_TRUE(surface) << surface.error();
  auto gpu = sdl.open_gpu(**surface);
  ASSERT_TRUE(gpu) << gpu.error();
  EXPECT_GE(epoxy_gl_version(), 45);

  SDL_Window* native = SDL_GL_GetCurrentWindow();
  ASSERT_NE(native, nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(native), "Orrvik");
  const platform::Size size = (*window)->inner_size();
  EXPECT_EQ(size, (platform::Size{1280, 720}));

  // Both present modes configure; the refused interval is no error.
  (*surface)->configure({.size = size, .vsync = true});
  (*surface)->configure({.size = size, .vsync = false});
  ASSERT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Frame{}});
  (*surface)->clear("front", {0.05f, 0.06f, 0.08f, 1.0f});
  // The frame is the surface's sRGB texture: the clear is encoded there, rows top first.
  auto frame = (*surface)->frame_view();
  ASSERT_NE(frame, nullptr);
  auto image = client::render::read_back(*gpu, *frame->texture());
  ASSERT_TRUE(image) << image.error().message();
  const std::vector<std::uint8_t>& pixels = image->pixels;
  const std::size_t middle = (std::size_t{size.height} / 2 * size.width + size.width / 2) * 4;
  EXPECT_EQ(pixels[middle + 0], 63);  // 0.05 encoded as sRGB
  EXPECT_EQ(pixels[middle + 1], 69);
  EXPECT_EQ(pixels[middle + 2], 80);
  if (const char* shot = std::getenv("ORRVIK_WINDOW_SHOT")) {
    const auto png = client::texture::test_png::write_png(
        {.width = size.width, .height = size.height, .samples = pixels});
    std::ofstream(shot, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  (*surface)->present();

  // A changed drawable size makes the surface outdated until it is configured again.
  SDL_SetWindowSize(native, 640, 360);
  SDL_PumpEvents();
  const platform::Size smaller = (*window)->inner_size();
  ASSERT_EQ(smaller, (platform::Size{640, 360}));
  EXPECT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Outdated{}});
  (*surface)->configure({.size = smaller, .vsync = false});
  EXPECT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Frame{}});

  // A hidden window is occluded.
  SDL_HideWindow(native);
  EXPECT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Occluded{}});
  SDL_ShowWindow(native);

  // Whatever Xvfb grants, the grab answers and releasing shows the cursor again.
  client::grab(**window, true);
  EXPECT_FALSE(client::grab(**window, false));
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
}

// A tap shorter than a frame: the press and the release (and text around them) arrive
// between two frames. The toolkit reads key and button state once a frame, so each press
// must be seen in one frame and its release in the next, in the order they came.
TEST_F(WindowUnderX, TapsShorterThanAFrameReachTheToolkit) {
  platform::SdlPlatform sdl;
  auto window = sdl.create_window({.title = "taps", .logical_size = {320, 240}, .icon = std::nullopt});
  ASSERT_TRUE(window) << window.error();
  auto surface = sdl.create_surface(*window);
  ASSERT_TRUE(surface) << surface.error();
  client::gui::Toolkit ui;
  auto input = sdl.create_ui_input(*window, ui.context());
  ASSERT_NE(input, nullptr);
  auto give = [&](SDL_Event e) {
    input->on_event(platform::WindowEvent{.kind = event::Other{}, .native = &e});
  };
  auto key = [](Uint32 type, SDL_Scancode scancode) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = scancode;
    return e;
  };
  auto button = [](Uint32 type) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    return e;
  };
  auto text = [](const char* typed) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
    return e;
  };
  struct Seen {
    bool enter_down;
    bool mouse_down;
    std::string typed;
  };
  auto frame = [&] {
    input->new_frame();
    ui.begin_frame(320, 240, 0.25f);
    const ImGuiIO& io = ImGui::GetIO();
    Seen seen{.enter_down = io.KeysDown[SDL_SCANCODE_RETURN],
              .mouse_down = io.MouseDown[0],
              .typed = {}};
    for (ImWchar c : io.InputQueueCharacters) seen.typed.push_back(static_cast<char>(c));
    ui.end_frame();
    return seen;
  };
  frame();

  // "a", a tap of Return, "b", a click: all before one frame.
  give(text("a"));
  give(key(SDL_KEYDOWN, SDL_SCANCODE_RETURN));
  give(key(SDL_KEYUP, SDL_SCANCODE_RETURN));
  give(text("b"));
  give(button(SDL_MOUSEBUTTONDOWN));
  give(button(SDL_MOUSEBUTTONUP));
  Seen first = frame();
  EXPECT_TRUE(first.enter_down);
  EXPECT_EQ(first.typed, "a");
  EXPECT_FALSE(first.mouse_down);  // behind the held-back release, in order
  Seen second = frame();
  EXPECT_FALSE(second.enter_down);
  EXPECT_EQ(second.typed, "b");
  EXPECT_TRUE(second.mouse_down);
  Seen third = frame();
  EXPECT_FALSE(third.mouse_down);
  EXPECT_EQ(third.typed, "");

  // A key held over frames is down while held and up once released: nothing is delayed.
  give(key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE));
  EXPECT_TRUE(frame().mouse_down == false);
  EXPECT_TRUE(ImGui::GetIO().KeysDown[SDL_SCANCODE_ESCAPE]);
  give(key(SDL_KEYUP, SDL_SCANCODE_ESCAPE));
  frame();
  EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_ESCAPE]);
  input.reset();
}

// Records what the loop delivers; pushes a key and a close from its resume.
struct Recorder final : platform::EventHandler {
  void resumed(platform::EventLoop& /*loop*/) override {
    ++resumes;
    auto made =
        sdl.create_window({.title = "probe", .logical_size = {64, 48}, .icon = std::nullopt});
    ASSERT_TRUE(made);
    window = *made;
    ASSERT_TRUE(sdl.create_surface(window));
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    key.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    SDL_PushEvent(&key);
  }
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event) override {
    if (const auto* key = std::get_if<event::Key>(&event.kind)) keys.push_back(*key);
    if (std::holds_alternative<event::RedrawRequested>(event.kind) && ++redraws == 3) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    if (std::holds_alternative<event::CloseRequested>(event.kind)) loop.exit();
  }
  void device_event(platform::EventLoop& /*loop*/, const platform::MouseMotion& /*m*/) override {}
  void about_to_wait(platform::EventLoop& /*loop*/) override {
    ++waits;
    if (window) window->request_redraw();
  }
  void exiting(platform::EventLoop& /*loop*/) override {
    ++exits;
    window.reset();
  }

  platform::SdlPlatform sdl;
  std::shared_ptr<platform::Window> window;
  std::vector<event::Key> keys;
  int resumes = 0;
  int redraws = 0;
  int waits = 0;
  int exits = 0;
};

// Runs `handler` on a new event loop until it exits.
void run_loop(platform::EventHandler& handler) {
  auto loop = platform::SdlEventLoop::create();
  ASSERT_TRUE(loop) << loop.error();
  // What the windows of earlier tests left queued (their close among it) is not this loop's.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  loop->run(handler);
}

TEST_F(WindowUnderX, LoopResumesOnceDeliversEventsAndRedrawsUntilClosed) {
  Recorder recorder;
  run_loop(recorder);
  EXPECT_EQ(recorder.resumes, 1);
  EXPECT_EQ(recorder.exits, 1);
  EXPECT_GE(recorder.redraws, 3);
  EXPECT_GE(recorder.waits, 3);
  ASSERT_FALSE(recorder.keys.empty());
  EXPECT_EQ(recorder.keys.front(), (event::Key{.code = code("Escape"), .pressed = true}));
}

// Draws frames; in the third it asks for the next one, and then an exposure and a close
// arrive (as a window manager's close comes while a frame is drawn, behind the redraw
// already asked for). Counts the frames drawn after the close arrived and before the
// loop delivered it.
struct CloseBehindRedraw final : platform::EventHandler {
  void resumed(platform::EventLoop& loop) override {
    auto made =
        sdl.create_window({.title = "closing", .logical_size = {64, 48}, .icon = std::nullopt});
    if (!made || !sdl.create_surface(*made)) return loop.exit();
    window = *made;
    window_id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
  }
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event) override {
    if (std::holds_alternative<event::CloseRequested>(event.kind)) {
      closed_after = frames - frames_at_close;
      loop.exit();
    }
    if (!std::holds_alternative<event::RedrawRequested>(event.kind)) return;
    if (++frames > 20) return loop.exit();  // the close was lost
    if (frames != 3) return;
    window->request_redraw();
    frames_at_close = frames;
    for (const Uint8 what : {SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_CLOSE}) {
      SDL_Event e{};
      e.type = SDL_WINDOWEVENT;
      e.window.event = what;
      e.window.windowID = window_id;
      SDL_PushEvent(&e);
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;  // as SDL follows a close of the last window
    SDL_PushEvent(&quit);
  }
  void device_event(platform::EventLoop& /*loop*/, const platform::MouseMotion& /*m*/) override {}
  void about_to_wait(platform::EventLoop& /*loop*/) override {
    if (window) window->request_redraw();
  }
  void exiting(platform::EventLoop& /*loop*/) override { window.reset(); }

  platform::SdlPlatform sdl;
  std::shared_ptr<platform::Window> window;
  Uint32 window_id = 0;
  int frames = 0;
  int frames_at_close = 0;
  std::optional<int> closed_after;
};

TEST_F(WindowUnderX, ACloseIsSeenBeforeTheNextFrameIsDrawn) {
  CloseBehindRedraw handler;
  run_loop(handler);
  ASSERT_TRUE(handler.closed_after) << "no close seen in " << handler.frames << " frames";
  EXPECT_EQ(*handler.closed_after, 0);
}

}  // namespace sdl_window_test

namespace sdl_window_test {

// A world session behind the window handler, with fakes for the window and the GPU but the
// toolkit's real input on an SDL window: the chat line's text field takes keys as a player
// types them. Events go through the handler; frames through the client's world frame.
struct ChatWorld {
  client::test::JoinedSession joined;  // before the client: the session's clock reads it
  client::test::FakePlatform fakes;
  client::Client client;
  client::WindowHandler handler{client, fakes};
  client::test::FakeLoop loop;
  platform::SdlPlatform sdl;
  std::shared_ptr<platform::Window> window;

  bool make() {
    handler.resumed(loop);
    client.surface->stage = std::make_unique<client::app::App>(std::move(*joined.app));
    joined.app.reset();
    auto made =
        sdl.create_window({.title = "chat", .logical_size = {640, 360}, .icon = std::nullopt});
    if (!made) return false;
    window = *made;
    client.surface->ui_input = sdl.create_ui_input(window, client.surface->ui->context());
    return client.surface->ui_input != nullptr;
  }
  client::app::App& session() {
    return *std::get<std::unique_ptr<client::app::App>>(client.surface->stage);
  }
  bool grabbed() const { return client.grabbed && fakes.window->grabbed(); }
  void send(const SDL_Event& e) {
    if (auto translated = platform::window_event_of(e, {640, 360})) {
      handler.window_event(loop, *translated);
    }
  }
  void key(Uint32 type, SDL_Scancode scancode) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    send(e);
  }
  /// A press and its release, `frames` frames apart (0: both before the next frame).
  void tap(SDL_Scancode scancode, int frames_between = 0) {
    key(SDL_KEYDOWN, scancode);
    frames(frames_between);
    key(SDL_KEYUP, scancode);
  }
  void type(const char* typed) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
    send(e);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) client::frame(client);
  }
};

// The chat line closes with Escape in its text field (the field has the keys, so the
// toolkit keeps that Escape from the key rules) or by sending its line; either way the
// cursor goes back to the world, and the next Escape opens the pause menu.
TEST_F(WindowUnderX, ClosingTheChatLineGivesTheCursorBackAndTheNextEscapePauses) {
  const struct {
    const char* what;
    bool paused_first;  // the chat opened over the pause menu
    SDL_Scancode closing;
    int hold;   // frames the closing key is held
    int after;  // frames before the next Escape
  } cases[] = {
      {"Escape tapped within a frame", false, SDL_SCANCODE_ESCAPE, 0, 0},
      {"Escape held over a frame", false, SDL_SCANCODE_ESCAPE, 1, 3},
      {"Enter sends the line", false, SDL_SCANCODE_RETURN, 0, 3},
      {"Escape over the pause menu", true, SDL_SCANCODE_ESCAPE, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatWorld w;
    ASSERT_TRUE(w.make());
    w.frames(2);
    w.client.grabbed = client::grab(*w.fakes.window, true);
    if (c.paused_first) {
      w.tap(SDL_SCANCODE_ESCAPE);
      w.frames(1);
      ASSERT_TRUE(w.session().menu_open);
    }
    w.tap(SDL_SCANCODE_T);
    w.frames(2);  // the field has the keyboard
    w.type("hi");
    w.frames(1);
    ASSERT_TRUE(w.session().chat_open);
    ASSERT_FALSE(w.grabbed());
    w.tap(c.closing, c.hold);
    w.frames(1);
    EXPECT_FALSE(w.session().chat_open);
    EXPECT_EQ(w.session().menu_open, c.paused_first);
    EXPECT_EQ(w.grabbed(), !c.paused_first);
    EXPECT_EQ(w.fakes.window->shown, !w.grabbed());

    w.frames(c.after);
    w.tap(SDL_SCANCODE_ESCAPE);
    w.frames(1);
    EXPECT_EQ(w.session().menu_open, !c.paused_first) << "the next Escape";
  }
}

}  // namespace sdl_window_test
