/*
 * Drives the window handler and the frame function against a fake platform, from the first resume
 * through the front menu and a joined world to shutdown. Tests send window events or call frame,
 * then read the outcome from the shared Client record and from the fakes' counters. The renderer
 * changes owner along the way: resume parks it in the record, entering a world moves it into the
 * session, and leaving parks it again. The fixtures build on each other: World puts a joined
 * session on a resumed window, Engine adds an embedded server, and Enter extends Handler with a
 * mod catalogue.
 */
#include "client/shell/handler.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/front/front.h"
#include "client/gui/toolkit.h"
#include "client/shell/enter.h"
#include "client/shell/frame.h"
#include "client/shell/open.h"
#include "core/base/log.h"
#include "core/identity/identity.h"
#include "server/announce.h"
#include "tests/client/support/fake_platform.h"
#include "tests/client/support/joined_session.h"
#include "tests/client/support/scoped_env.h"
#include "tests/core/support/temp_dir.h"

namespace shell_handler_test {

namespace fs = std::filesystem;
namespace platform = client::platform;
namespace event = platform::event;
using client::input::Input;
using client::test::FakeLoop;
using client::test::FakePlatform;
using orrvik_core::testing::TempDir;

// The name must be one that parse_key accepts as a key: the result is dereferenced unchecked, and
// std::get throws if it is another kind of input.
std::uint8_t code(std::string_view name) {
  return std::get<Input::Key>(client::input::parse_key(name)->value).code;
}
platform::WindowEvent key(std::string_view name, bool pressed, bool repeat = false) {
  return {.kind = event::Key{.code = code(name), .pressed = pressed, .repeat = repeat}};
}
platform::WindowEvent of(auto kind) {
  return {.kind = kind};
}

// The surface is tested first because there is none before resume or after exit; both count as not
// being on the menu.
bool on_front(const client::Client& client) {
  return client.surface &&
         std::holds_alternative<std::unique_ptr<client::front::Front>>(client.surface->stage);
}

/// The lines captured so far that are among `wanted`, in order.
std::vector<std::string> among(const orrvik_core::log::Capture& capture,
                               const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    for (const auto& w : wanted) {
      // Collects the wanted text instead of the whole line, so callers can compare exact lists
      // whatever prefix or fields the log adds. A repeated message appears repeatedly, which lets
      // a test count it.
      if (line.find(w) != std::string::npos) out.push_back(w);
    }
  }
  return out;
}

// ---- resume -------------------------------------------------------------------------

struct Handler : ::testing::Test {
  // The platform and the record are declared before the handler because it is built from both, and
  // members are initialised in declaration order.
  FakePlatform sdl;
  client::Client client;
  client::WindowHandler handler{client, sdl};
  FakeLoop loop;

  // This and the two accessors below dereference pointers that are filled by resume, so call
  // handler.resumed first.
  client::Surface& surface() { return *client.surface; }
  client::test::ScriptedSurface& gpu_surface() { return *sdl.surface; }
  client::test::FakeWindow& window() { return *sdl.window; }
};

// Each round uses its own platform and record, so the list of made parts starts empty and holds
// just this resume. The window is asked for in logical units, 1280 by 720, while surface and
// renderer take the fake window's pixel size, 640 by 360.
TEST_F(Handler, ResumeMakesTheWindowParksTheRendererAndShowsTheFrontMenuOnce) {
  for (const bool vsync : {true, false}) {
    SCOPED_TRACE(vsync);
    FakePlatform fresh;
    client::Client record;
    record.config.vsync = vsync;
    record.config.render_mode = client::config::RenderMode::Flat;
    client::WindowHandler resumed(record, fresh);
    resumed.resumed(loop);
    ASSERT_TRUE(record.surface);
    // The order follows the dependencies: the surface belongs to a window, and the painter and the
    // renderer come after the GPU.
    EXPECT_EQ(fresh.made, (std::vector<std::string>{"window", "surface", "gpu", "painter",
                                                     "renderer", "ui input"}));
    EXPECT_EQ(fresh.asked.title, "Orrvik");
    EXPECT_EQ(fresh.asked.logical_size, (platform::Size{1280, 720}));
    ASSERT_TRUE(fresh.asked.icon);
    EXPECT_EQ(fresh.asked.icon->width, 256u);
    EXPECT_EQ(fresh.surface->config(),
              (platform::SurfaceConfig{.size = {640, 360}, .vsync = vsync}));
    EXPECT_EQ(fresh.renderer_sizes, (std::vector<platform::Size>{{640, 360}}));
    const std::string label = vsync ? "on (Fifo)" : "OFF (auto)";
    EXPECT_EQ(record.vsync_label, label);
    // The front menu does not need the renderer, so it waits in the record together with the label
    // and draw mode it was made with. Entering a world later compares that mode with the
    // configured one.
    ASSERT_TRUE(record.parked_renderer);
    EXPECT_EQ(record.parked_renderer->renderer.get(), fresh.renderer);
    EXPECT_EQ(record.parked_renderer->vsync_label, label);
    EXPECT_EQ(record.parked_renderer->render_mode, client::config::RenderMode::Flat);
    EXPECT_TRUE(on_front(record));
    EXPECT_EQ(record.surface->width, 640u);
    EXPECT_FALSE(record.surface->atlas_texture);

    // A second resume while the window exists changes nothing.
    const auto* kept = record.surface.get();
    resumed.resumed(loop);
    // The same address and still six parts made: nothing was built a second time.
    EXPECT_EQ(record.surface.get(), kept);
    EXPECT_EQ(fresh.made.size(), 6u);
    EXPECT_EQ(loop.exits, 0);
  }
}

// The count of made parts includes the step that failed, so a GPU failure gives 3: window,
// surface, GPU. The renderer comes fifth, after the painter.
TEST_F(Handler, AFailedResumeStepStoresItsErrorEndsTheLoopAndLeavesNoWindow) {
  const struct {
    FakePlatform::Step step;
    std::size_t made;
    std::string error;
  } cases[] = {
      {FakePlatform::Step::Window, 1, "no window here"},
      {FakePlatform::Step::Surface, 2, "no surface here"},
      {FakePlatform::Step::Gpu, 3, "no GPU adapter here"},
      {FakePlatform::Step::Renderer, 5, "no renderer here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakePlatform failing;
    failing.fail_at = c.step;
    client::Client record;
    // An error is already stored, to show that the failing step replaces it and does not keep the
    // older one.
    record.fatal_error = std::make_shared<orrvik_core::TextError>("an earlier failure");
    client::WindowHandler resumed(record, failing);
    FakeLoop ended;
    resumed.resumed(ended);
    EXPECT_EQ(ended.exits, 1);
    EXPECT_FALSE(record.surface);
    EXPECT_FALSE(record.parked_renderer);
    EXPECT_EQ(failing.made.size(), c.made);
    ASSERT_TRUE(record.fatal_error);
    EXPECT_EQ(record.fatal_error->message(), c.error);
    // A failed window step leaves no window to look at. In the other cases the platform's own
    // pointer must be the last one, as a leftover copy would keep a dead window alive.
    if (failing.window) {
      EXPECT_EQ(failing.window.use_count(), 1);  // the unfinished Surface let go of it
    }
  }
}

// A surface cannot have a side of zero, so each side is raised to at least 1 by itself: 0 by 300
// becomes 1 by 300, not 1 by 1.
TEST_F(Handler, AMinimisedWindowGivesAOnePixelSurfaceAtResumeAndOnResize) {
  sdl.window_size = {0, 0};
  handler.resumed(loop);
  EXPECT_EQ(gpu_surface().config().size, (platform::Size{1, 1}));
  const struct {
    event::Resized resized;
    platform::Size size;
  } cases[] = {{{800, 600}, {800, 600}}, {{0, 0}, {1, 1}}, {{0, 300}, {1, 300}}};
  // Changed after the surface was made: the next resize must configure it with the current
  // setting, not the one from resume.
  client.config.vsync = false;
  for (const auto& c : cases) {
    handler.window_event(loop, of(c.resized));
    EXPECT_EQ(surface().width, c.size.width);
    EXPECT_EQ(surface().height, c.size.height);
    EXPECT_EQ(gpu_surface().config(), (platform::SurfaceConfig{.size = c.size, .vsync = false}));
  }
}

// Events may arrive before the first resume, and there is no surface to act on yet. Even a close
// request is ignored then, and frame returns false; after resume the same request ends the loop.
TEST_F(Handler, WithoutAWindowEventsAndRedrawRequestsDoNothing) {
  handler.window_event(loop, of(event::CloseRequested{}));
  handler.about_to_wait(loop);
  handler.device_event(loop, {.dx = 3, .dy = 4});
  EXPECT_EQ(loop.exits, 0);
  EXPECT_EQ(client.look_delta, client::LookDelta{});
  EXPECT_FALSE(client::frame(client));

  handler.resumed(loop);
  handler.about_to_wait(loop);
  // Waiting asks the window for one redraw, which is what keeps frames coming.
  EXPECT_EQ(window().redraws, 1);
  handler.window_event(loop, of(event::CloseRequested{}));
  EXPECT_EQ(loop.exits, 1);
}

TEST_F(Handler, OnTheFrontMenuRedrawsDrawTheMenuAndItsQuitEndsTheLoop) {
  handler.resumed(loop);
  handler.window_event(loop, of(event::RedrawRequested{}));
  // A menu frame clears to the front colour, runs the interface once and presents once.
  EXPECT_EQ(gpu_surface().cleared, std::vector<std::string>{"front"});
  EXPECT_EQ(gpu_surface().presents, 1);
  EXPECT_EQ(sdl.painted, 1);
  EXPECT_EQ(sdl.ui.frames, 1);
  EXPECT_EQ(loop.exits, 0);

  std::get<std::unique_ptr<client::front::Front>>(surface().stage)
      ->queued.push_back(client::front::action::Quit{});
  // The queued Quit is carried out by the next redraw: frame reports that the program is over and
  // the handler passes this on to the loop.
  handler.window_event(loop, of(event::RedrawRequested{}));
  EXPECT_EQ(loop.exits, 1);
}

// Points are pixels divided by the zoom. At zoom 2 the 640 by 360 surface is 320 by 180 points, at
// 0.5 it is 1280 by 720. Zero, negative, NaN and infinite values would give a useless division, so
// they count as 1.
TEST_F(Handler, TheInterfaceZoomIsPixelsPerPointAndANonsenseZoomCountsAsOne) {
  handler.resumed(loop);  // at one pixel per window unit
  const float wide = static_cast<float>(surface().width);
  const float high = static_cast<float>(surface().height);
  const struct {
    float zoom;
    float pixels_per_point;
  } cases[] = {
      {2.0f, 2},
      {0.5f, 0.5f},
      {0.0f, 1},
      {-3.0f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 1},
      {std::numeric_limits<float>::infinity(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoom);
    // Set without telling the handler, so the zoom has to be read afresh in each frame.
    client.config.ui_scale = c.zoom;
    handler.window_event(loop, of(event::RedrawRequested{}));
    EXPECT_FLOAT_EQ(sdl.seen.points_wide, wide / c.pixels_per_point);
    EXPECT_FLOAT_EQ(sdl.seen.points_high, high / c.pixels_per_point);
    EXPECT_FLOAT_EQ(sdl.seen.pixels_per_point, c.pixels_per_point);
  }
}

// Gaining focus must not disturb the grab. Losing it has to clear the held flags too, because the
// key releases then go to another window and a held jump would stay down.
TEST_F(Handler, LosingFocusOnTheFrontMenuDropsWhatWasHeld) {
  handler.resumed(loop);
  client.held.jump = true;
  client.digging = true;
  client.grabbed = client::grab(window(), true);
  handler.window_event(loop, of(event::Focus{.gained = true}));
  EXPECT_TRUE(client.grabbed);
  handler.window_event(loop, of(event::Focus{.gained = false}));
  EXPECT_FALSE(client.grabbed);
  EXPECT_FALSE(client.digging);
  EXPECT_EQ(client.held, client::Held{});
  EXPECT_TRUE(window().shown);
  EXPECT_FALSE(window().grabbed());
}

// ---- in a world ---------------------------------------------------------------------

struct World : ::testing::Test {
  client::test::JoinedSession joined;  // before the client: the session's clock reads it
  FakePlatform sdl;
  client::Client client;
  client::WindowHandler handler{client, sdl};
  FakeLoop loop;

  World() {
    // Resume comes first because it makes the surface whose stage is replaced here. Assigning the
    // session destroys the front menu that resume put there.
    handler.resumed(loop);
    surface().stage = std::make_unique<client::app::App>(std::move(*joined.app));
    // The app was moved from, so the emptied object is dropped; from now on the session is reached
    // through the stage. The fixture's renderer pointer stays usable because the renderer moved
    // along with its owner.
    joined.app.reset();
  }

  client::Surface& surface() { return *client.surface; }
  client::app::App& session() {
    // Throws when the stage is not a session, so use it neither before the constructor has run nor
    // after the world was left.
    return *std::get<std::unique_ptr<client::app::App>>(surface().stage);
  }
  client::test::ScriptedSurface& gpu_surface() { return *sdl.surface; }
  client::test::FakeWindow& window() { return *sdl.window; }
  void send(const platform::WindowEvent& e) { handler.window_event(loop, e); }
  // Calls frame directly, past the handler, so a test sees its result: false means the program
  // should end.
  bool draw() { return client::frame(client); }
};

// The interface is offered each event first and may keep it. While the cursor is grabbed the
// player is steering the world, so the game gets the event all the same.
TEST_F(World, AnEventTheInterfaceKeepsReachesTheGameOnlyWhileTheCursorIsGrabbed) {
  sdl.ui.consume = true;
  send(key("Space", true));
  EXPECT_FALSE(client.held.jump);
  send(of(event::Resized{200, 100}));  // kept too: the size stays
  EXPECT_EQ(surface().width, 640u);

  client.grabbed = client::grab(window(), true);
  send(key("Space", true));
  EXPECT_TRUE(client.held.jump);
  send(key("Space", false));
  EXPECT_FALSE(client.held.jump);
  // Two presses, a resize and a release: the interface saw all four, the grabbed ones included.
  EXPECT_EQ(sdl.ui.events, 4);
}

TEST_F(World, KeysButtonsTheWheelAndMotionReachTheSession) {
  // Auto-repeat toggles the borders on every repeat.
  const bool& borders = session().renderer->look.chunk_borders;
  // Three presses, two of them repeats, go on, off, on; the release then changes nothing.
  send(key("F4", true));
  EXPECT_TRUE(borders);
  send(key("F4", true, true));
  EXPECT_FALSE(borders);
  send(key("F4", true, true));
  EXPECT_TRUE(borders);
  send(key("F4", false));
  EXPECT_TRUE(borders);

  // A left click with the cursor free only takes the cursor; then it digs.
  const auto left = event::MouseButton{.button = {Input::Button::Left, 0}, .pressed = true};
  // The click that takes the cursor must not also dig, or coming back to the window would damage
  // the block in view.
  send(of(left));
  EXPECT_TRUE(client.grabbed);
  EXPECT_FALSE(client.digging);
  send(of(left));
  EXPECT_TRUE(client.digging);

  // The wheel with no hotbar slots stays on slot 0.
  send(of(event::Wheel{.dy = -1}));
  // With no slots there is nothing to wrap around, so neither direction may move the selection or
  // divide by a count of zero.
  send(of(event::Wheel{.dy = 1}));
  EXPECT_EQ(session().selected_slot, 0u);

  // Raw motion gathers while grabbed.
  handler.device_event(loop, {.dx = 2, .dy = -1});
  EXPECT_EQ(client.look_delta, (client::LookDelta{2, -1}));

  // Losing focus while digging stops it and drops every held input.
  send(key("KeyW", true));
  EXPECT_TRUE(client.held.forward);
  (void)joined.sent();
  // The pending look motion is dropped as well, so the view does not jump when the player returns.
  send(of(event::Focus{.gained = false}));
  EXPECT_FALSE(client.digging);
  EXPECT_EQ(client.held, client::Held{});
  EXPECT_EQ(client.look_delta, client::LookDelta{});
  EXPECT_FALSE(client.grabbed);
  EXPECT_FALSE(window().grabbed());
  EXPECT_TRUE(window().shown);
}

// Five draws with different surface outcomes run against one session. Frame counters and the CSV
// log must agree on which of them reached the screen.
TEST_F(World, AWorldFrameRendersPaintsPresentsAndCountsWithItsTimings) {
  TempDir dir;
  const std::string log_path = (dir.path() / "frames.csv").string();
  ASSERT_TRUE(session().log_frames_to(log_path));

  ASSERT_TRUE(draw());
  EXPECT_EQ(gpu_surface().presents, 1);
  EXPECT_EQ(sdl.painted, 1);
  EXPECT_EQ(session().frames_presented, 1u);
  auto* renderer = joined.renderer;
  ASSERT_EQ(renderer->frames.size(), 1u);
  // The renderer gets the pixel size of the surface and a view placed at the session's camera.
  EXPECT_EQ(renderer->frames[0].second, (std::array<std::uint32_t, 2>{640, 360}));
  EXPECT_EQ(renderer->frames[0].first.position, session().camera);
  for (const float ms : session().last_timings) EXPECT_GE(ms, 0.0f);

  // Skipped frames draw nothing and log a frame not presented; an outdated surface is
  // configured again first.
  gpu_surface().next = platform::acquire::Timeout{};
  ASSERT_TRUE(draw());
  gpu_surface().next = platform::acquire::Outdated{};
  // Read just before the draw because the surface was already configured at resume; the check is
  // on the difference of one.
  const int configured = gpu_surface().configured;
  ASSERT_TRUE(draw());
  EXPECT_EQ(gpu_surface().configured, configured + 1);
  // After the timeout and the outdated surface, the counts still stand at the first frame.
  EXPECT_EQ(gpu_surface().presents, 1);
  EXPECT_EQ(renderer->frames.size(), 1u);
  EXPECT_EQ(session().frames_presented, 1u);

  // A suboptimal frame is drawn like any other.
  gpu_surface().next = platform::acquire::Frame{.suboptimal = true};
  ASSERT_TRUE(draw());
  EXPECT_EQ(gpu_surface().presents, 2);

  // Any other failure ends the program with its error.
  gpu_surface().next = platform::acquire::Failed{.reason = "gone"};
  // The failure both returns false and leaves an error in the record, so the caller can tell it
  // from an ordinary quit.
  EXPECT_FALSE(draw());
  ASSERT_TRUE(client.fatal_error);
  EXPECT_EQ(client.fatal_error->message(), "the surface rejected a frame request");

  // The rows may still sit in the stream's buffer, and the file is read here while the log is
  // open.
  session().frame_log->out->flush();
  std::ifstream file(log_path);
  std::string line;
  std::getline(file, line);  // the header
  std::vector<std::string> presented;
  while (std::getline(file, line)) {
    std::stringstream fields(line);
    std::string field;
    // Reads four fields and keeps the last, so field ends up holding the fourth column, which says
    // whether the frame was presented.
    for (int i = 0; i < 4; ++i) std::getline(fields, field, ',');
    presented.push_back(field);
  }
  // Normal, timeout, outdated and suboptimal give 1, 0, 0, 1. The failed fifth draw ended before a
  // row was written.
  EXPECT_EQ(presented, (std::vector<std::string>{"1", "0", "0", "1"}));
}

TEST_F(World, TheAtlasIsRegisteredForItemIconsWhenTheSessionAdoptsOne) {
  client::texture::Atlas atlas;
  // Two by two pixels of four bytes make the 16 bytes.
  atlas.image = {.width = 2, .height = 2, .pixels = std::vector<std::uint8_t>(16, 200)};
  session().renderer->set_atlas(atlas);
  // The frame registers the atlas when it sees this flag and clears it afterwards, so one change
  // means one registration.
  session().atlas_changed = true;
  ASSERT_TRUE(draw());
  ASSERT_TRUE(surface().atlas_texture);
  const auto first = *surface().atlas_texture;
  const auto described = surface().ui->textures().describe(first);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->width, 2u);
  // Nearest filtering keeps the pixels of an icon sharp when it is enlarged.
  EXPECT_EQ(described->options.magnify, client::gui::Filter::Nearest);
  EXPECT_FALSE(session().atlas_changed);

  session().atlas_changed = true;
  ASSERT_TRUE(draw());
  // A second change gives a new id and frees the old one; without the free, each new atlas would
  // leave a texture behind.
  EXPECT_NE(*surface().atlas_texture, first);
  EXPECT_FALSE(surface().ui->textures().describe(first));  // the old one freed
}

TEST_F(World, ADialogFreesTheCursorAndEndsDiggingAndTheLastOneTakesItBack) {
  client.grabbed = client::grab(window(), true);
  client.digging = true;
  // An entry in screens is what counts as an open dialog, even an empty one. The next frame
  // notices it; no event is sent.
  session().screens["mod:chest"] = {};
  ASSERT_TRUE(draw());
  // Records that the last frame wanted the cursor free. The following frames compare against it
  // and move the cursor when the answer changes.
  EXPECT_EQ(client.kept_free, true);
  EXPECT_FALSE(client.grabbed);
  EXPECT_FALSE(client.digging);
  EXPECT_TRUE(window().shown);

  // A left click into the world does nothing while the dialog is open.
  send(of(event::MouseButton{.button = {Input::Button::Left, 0}, .pressed = true}));
  // Without this guard the click would take the cursor away from the dialog still on the screen.
  EXPECT_FALSE(client.grabbed);

  session().screens.clear();
  ASSERT_TRUE(draw());
  EXPECT_EQ(client.kept_free, false);
  EXPECT_TRUE(client.grabbed);
  EXPECT_FALSE(window().shown);

  // With the pause menu open the cursor stays free when the last dialog closes.
  session().screens["mod:chest"] = {};
  ASSERT_TRUE(draw());
  // The menu opens before the dialog closes, so the wish for a free cursor never lapses between
  // the two frames and nothing takes it back.
  session().menu_open = true;
  session().screens.clear();
  ASSERT_TRUE(draw());
  EXPECT_FALSE(client.grabbed);
}

TEST_F(World, EveryWayBackToTheWorldEndsWithTheCursorTaken) {
  // A world's first frame takes it: the window is shown by then (a start straight into a
  // world took none before).
  EXPECT_FALSE(client.grabbed);
  ASSERT_TRUE(draw());
  EXPECT_TRUE(client.grabbed);
  EXPECT_TRUE(window().grabbed());
  EXPECT_FALSE(window().shown);

  struct Way {
    const char* name;
    std::function<void()> cover;  // what frees the cursor
    std::function<void()> leave;  // what closes it again, as the key or the interface does
  };
  // Each way pairs an opening with a closing, some by key and some by clearing the session's state
  // directly, as the interface does. The frame has to notice both kinds, so the cursor cannot be
  // tied to key handling alone.
  const std::vector<Way> ways = {
      {"Esc, Esc", [&] { send(key("Escape", true)); }, [&] { send(key("Escape", true)); }},
      // "Resume" in the pause sheet clears the flag from inside the interface.
      {"Esc, Resume", [&] { send(key("Escape", true)); },
       [&] { session().menu_open = false; }},
      {"chat, Esc", [&] { send(key("KeyT", true)); }, [&] { send(key("Escape", true)); }},
      // A line sent or cancelled in the chat's own field.
      {"chat, sent", [&] { send(key("KeyT", true)); }, [&] { session().chat_open = false; }},
      {"dialog, closed", [&] { session().screens["mod:chest"] = {}; },
       [&] { session().screens.clear(); }},
  };
  for (const Way& way : ways) {
    // Each round starts with the cursor taken, as the round before left it, so a failure in one
    // way can also show up in the next.
    way.cover();
    ASSERT_TRUE(draw());
    EXPECT_FALSE(client.grabbed) << way.name;
    EXPECT_TRUE(window().shown) << way.name;
    way.leave();
    ASSERT_TRUE(draw());
    EXPECT_TRUE(client.grabbed) << way.name;
    EXPECT_TRUE(window().grabbed()) << way.name;
    EXPECT_FALSE(window().shown) << way.name;
  }

  // A window that lost its focus lets go, and no frame takes the cursor back unasked.
  send(of(event::Focus{.gained = false}));
  // Losing focus changes nothing about dialogs, menu or chat, so the frame sees no change and
  // leaves the cursor free. Taking it here would pull it out of another program; a click is
  // needed.
  ASSERT_TRUE(draw());
  EXPECT_FALSE(client.grabbed);
  send(of(event::MouseButton{.button = {Input::Button::Left, 0}, .pressed = true}));
  EXPECT_TRUE(client.grabbed);
}

TEST_F(World, ChangedSettingsAndBindingsAreSavedAndAFailureIsAWarning) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // The settings files are looked for in this folder, and here they are saved relative to the
  // working directory, so the test moves there and goes back at the end.
  fs::current_path(dir.path());
  session().mixer.volumes.master = 0.25f;
  session().bindings.bound["engine:debug_overlay"] = Input::key("F3");
  // The overlay key just flips a flag and marks the settings as changed; the file is written by
  // the next frame.
  send(key("F3", true));  // the debug overlay: saved through the volume settings
  EXPECT_TRUE(session().settings_changed);
  session().bindings_changed = true;
  ASSERT_TRUE(draw());
  EXPECT_FALSE(session().settings_changed);
  EXPECT_FALSE(session().bindings_changed);
  auto saved = client::config::Config::load_or_default(dir.path() / "client.toml");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->debug_overlay);
  // The volume was set without marking anything, yet it is saved, because the whole configuration
  // is written together.
  EXPECT_EQ(saved->volumes.master, 0.25f);
  EXPECT_TRUE(fs::exists(dir.path() / "bindings.toml"));

  fs::remove(dir.path() / "client.toml");
  fs::remove(dir.path() / "bindings.toml");
  // A directory with the file's name makes the save fail, without depending on permissions, which
  // a privileged user would bypass.
  fs::create_directory(dir.path() / "client.toml");
  fs::create_directory(dir.path() / "bindings.toml");
  orrvik_core::log::Capture capture;
  send(key("F3", true));
  session().bindings_changed = true;
  ASSERT_TRUE(draw());
  EXPECT_EQ(among(capture, {"could not save the volume settings", "could not save the key bindings"}),
            (std::vector<std::string>{"could not save the volume settings",
                                      "could not save the key bindings"}));
  // The mark is cleared even though the save failed; otherwise each frame would try again and log
  // the same warning.
  EXPECT_FALSE(session().settings_changed);
  fs::current_path(previous);
}

TEST_F(World, AnsweredModSettingsAreStoredWithTheWorldBeforeTheNextFrame) {
  TempDir dir;
  client.data_dir = dir.path();
  client.library.add({.name = "Valley", .kind = client::launcher::Local{.path = "w/1"}});
  // The session does not know the list entry it came from; this name leads from its answers to the
  // entry in the library.
  client.world_name = "Valley";
  session().set_mod_setting("m:detail", 2);
  ASSERT_TRUE(draw());
  EXPECT_FALSE(session().mod_settings_changed);
  // Stored in the record as well as on the disk, so entering the world again in the same run finds
  // the answer.
  EXPECT_EQ(client.library.world.at(0).settings,
            (std::map<std::string, std::uint32_t>{{"m:detail", 2}}));
  EXPECT_TRUE(fs::exists(dir.path() / "worlds.toml"));

  fs::remove(dir.path() / "worlds.toml");
  // Blocks the save in the same way as for the other files; the draw still succeeds and the
  // failure is one warning.
  fs::create_directory(dir.path() / "worlds.toml");
  orrvik_core::log::Capture capture;
  session().set_mod_setting("m:detail", 1);
  ASSERT_TRUE(draw());
  EXPECT_EQ(among(capture, {"could not save a mod's settings for this world"}),
            std::vector<std::string>{"could not save a mod's settings for this world"});
}

// ---- with an embedded engine --------------------------------------------------------

struct Engine : World {
  // World's constructor has run by the time this folder is made, so the window and the session
  // already exist when the engine starts.
  TempDir dir;

  Engine() {
    fs::create_directories(dir.path() / "mods");
    auto identity = orrvik_core::identity::Identity::load_or_create(dir.path() / "identity.key");
    auto started = client::start_local_world(dir.path() / "world", dir.path() / "mods",
                                             dir.path(), 1, 1, {}, identity->uuid_as_root(),
                                             false, 7, {});
    // On failure the server stays empty, which is why the tests assert client.server before they
    // use it.
    if (started) client.server.emplace(std::move(*started));
  }
  // Reads the flag shared with the engine itself, not the session's copy, so a test sees what the
  // engine was told.
  bool paused() const { return client.server->control()->paused.load(); }
};

TEST_F(Engine, ThePauseMenuPausesTheEngineAndLeavingStopsItAndParksTheRenderer) {
  ASSERT_TRUE(client.server);
  ASSERT_TRUE(draw());
  EXPECT_FALSE(paused());
  // The key opens the menu, and the next frame passes the pause on to the engine; hence a draw
  // before each check.
  send(key("Escape", true));  // the pause menu
  ASSERT_TRUE(draw());
  EXPECT_TRUE(paused());
  EXPECT_TRUE(session().paused);
  send(key("Escape", true));
  ASSERT_TRUE(draw());
  EXPECT_FALSE(paused());
  EXPECT_FALSE(session().paused);

  client::texture::Atlas atlas;
  atlas.image = {.width = 1, .height = 1, .pixels = {1, 2, 3, 4}};
  session().renderer->set_atlas(atlas);
  session().atlas_changed = true;
  ASSERT_TRUE(draw());
  // Kept for later: after leaving, this id must no longer be known to the interface.
  const auto registered = *surface().atlas_texture;

  client.grabbed = client::grab(window(), true);
  client.held.forward = true;
  client.digging = true;
  // All of this state is set by hand so that the checks below cannot pass just because it was
  // never set.
  client.kept_free = true;
  // Leaving is a request that the next frame acts on, so the session is not destroyed from within
  // its own code.
  session().leave_requested = true;
  const int presents = gpu_surface().presents;
  ASSERT_TRUE(draw());
  EXPECT_EQ(gpu_surface().presents, presents);  // nothing drawn in that frame
  EXPECT_TRUE(on_front(client));
  EXPECT_FALSE(client.server);
  ASSERT_TRUE(client.parked_renderer);
  // The address is unchanged: the renderer was moved out of the session before that was destroyed,
  // not made again.
  EXPECT_EQ(client.parked_renderer->renderer.get(), joined.renderer);
  EXPECT_FALSE(client.grabbed);
  EXPECT_FALSE(client.digging);
  // Left over from this world, the flag would make the first frame of the next one see a change
  // that never happened there.
  EXPECT_FALSE(client.kept_free);
  EXPECT_EQ(client.held, client::Held{});
  EXPECT_TRUE(window().shown);
  EXPECT_FALSE(surface().atlas_texture);
  // The atlas belonged to the session's content, so its texture is freed with the world.
  EXPECT_FALSE(surface().ui->textures().describe(registered));

  // The next frame shows the front menu.
  ASSERT_TRUE(draw());
  EXPECT_EQ(gpu_surface().cleared.back(), "front");
}

TEST_F(Engine, ExitShutsTheSessionThenTheAnnouncerThenTheEngine) {
  ASSERT_TRUE(client.server);
  auto announcer = orrvik_server::announce::Announcer::start_to(
      "probe", 1, {.online = std::make_shared<std::atomic<std::uint32_t>>(0), .limit = 1},
      {{.ip = "127.0.0.1", .port = 9}});
  ASSERT_TRUE(announcer);
  // Shared ownership means the announcer stops when its last holder lets go; the test keeps no
  // copy, so exiting can really end it.
  client.announcer = std::make_shared<orrvik_server::announce::Announcer>(std::move(*announcer));
  orrvik_core::log::Capture capture;
  handler.exiting(loop);
  EXPECT_FALSE(client.surface);
  EXPECT_FALSE(client.announcer);
  EXPECT_FALSE(client.server);
  // All three are gone by now, so the order in the log is what shows the sequence: the session
  // goes first, while the engine it talks to still runs.
  EXPECT_EQ(among(capture, {"session closed", "LAN announcer stopped", "embedded server stopped"}),
            (std::vector<std::string>{"session closed", "LAN announcer stopped",
                                      "embedded server stopped"}));
  // The session said goodbye on its connection.
  EXPECT_FALSE(joined.sent().empty());
}

// ---- entering a world ---------------------------------------------------------------

struct Enter : Handler {
  // The list holds b twice and a switched off, to show which name wins and whether a disabled mod
  // is named too.
  Enter() {
    client.catalogue.listings = {{.id = "b", .name = "Bee", .on = true},
                                 {.id = "a", .name = "Ant", .on = false},
                                 {.id = "b", .name = "Bumblebee", .on = true}};
  }
  client::app::App enter() {
    auto link = client::net::Connection::in_process();
    // The connection moves into the session, and the rest of the link is destroyed on return. The
    // returned session also owns the renderer that was parked.
    return client::start_app(client, std::move(link.connection));
  }
};

TEST_F(Enter, ADirectJoinWaitingAtResumeBecomesTheWorldWithTheParkedRenderer) {
  auto link = client::net::Connection::in_process();
  // Set before resume, so the first window leads straight into the world; with nothing waiting,
  // resume shows the front menu.
  client.pending_connection.emplace(std::move(link.connection));
  client.config.vsync = false;
  handler.resumed(loop);
  ASSERT_TRUE(client.surface);
  auto* session = std::get_if<std::unique_ptr<client::app::App>>(&surface().stage);
  ASSERT_TRUE(session && *session);
  EXPECT_FALSE(client.pending_connection);
  EXPECT_FALSE(client.parked_renderer);
  EXPECT_EQ((*session)->renderer.get(), sdl.renderer);
  // The session takes the label over from the parked renderer, which got it from the vsync setting
  // at resume.
  EXPECT_EQ((*session)->present_note, "OFF (auto)");
  EXPECT_EQ(client.vsync_label, "OFF (auto)");
  // Resume made the renderer once and the session took that one; entering with an unchanged draw
  // mode makes no second.
  EXPECT_EQ(sdl.renderer_modes.size(), 1u);  // not made again
}

TEST_F(Enter, TheDrawModeDecidesWhetherTheRendererIsMadeAgain) {
  handler.resumed(loop);
  auto* parked = client.parked_renderer->renderer.get();
  // The addresses are compared within this statement because the temporary session, and the
  // renderer it owns, end with it.
  EXPECT_EQ(enter().renderer.get(), parked);  // the same mode: reused

  const struct {
    bool fails;
    bool rebuilt;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails);
    // The session before took the parked renderer with it, so each round parks a new one in Flat
    // mode, while the configuration asks for Textured.
    client.parked_renderer = client::ParkedRenderer{
        .renderer = std::make_unique<client::test::RecordingRenderer>(),
        .vsync_label = "on (Fifo)",
        .render_mode = client::config::RenderMode::Flat};
    parked = client.parked_renderer->renderer.get();
    client.config.render_mode = client::config::RenderMode::Textured;
    sdl.fail_at = c.fails ? FakePlatform::Step::Renderer : FakePlatform::Step::None;
    orrvik_core::log::Capture capture;
    auto session = enter();
    // Both rounds tried the new mode; the failing one then falls back to the parked renderer, so
    // the world opens in the old mode with one warning.
    EXPECT_EQ(sdl.renderer_modes.back(), client::config::RenderMode::Textured);
    EXPECT_EQ(session.renderer.get(), c.rebuilt ? sdl.renderer : parked);
    EXPECT_EQ(among(capture, {"could not switch draw mode; keeping the last one"}).size(),
              c.fails ? 1u : 0u);
    // Used or replaced, the parked renderer is gone from the record, so the session is its single
    // owner.
    EXPECT_FALSE(client.parked_renderer);
  }
}

TEST_F(Enter, TheVsyncSettingGivesTheLabelAndTheSurfaceConfiguration) {
  handler.resumed(loop);
  for (const bool vsync : {false, true}) {
    client.config.vsync = vsync;
    // The first round uses what resume parked. The second has to supply its own, with a label that
    // must not survive.
    if (!client.parked_renderer) {
      client.parked_renderer = client::ParkedRenderer{
          .renderer = std::make_unique<client::test::RecordingRenderer>(),
          .vsync_label = "stale",
          .render_mode = client.config.render_mode};
    }
    auto session = enter();
    const std::string label = vsync ? "on (Fifo)" : "OFF (auto)";
    // The label comes from the current setting, in the session and in the record alike, and the
    // surface is configured to match.
    EXPECT_EQ(session.present_note, label);
    EXPECT_EQ(client.vsync_label, label);
    EXPECT_EQ(gpu_surface().config().vsync, vsync);
    client.parked_renderer.reset();
  }
}

TEST_F(Enter, TheSessionGetsTheModNamesAndTheBindingsAndTheClientKeepsNone) {
  // This test never resumes, so there is no surface, and the renderer has to be parked by hand.
  client.parked_renderer = client::ParkedRenderer{
      .renderer = std::make_unique<client::test::RecordingRenderer>(),
      .vsync_label = "kept",
      .render_mode = {}};
  client.bindings.bound["engine:jump"] = Input::key("KeyK");
  client::testing::ScopedEnv frames("ORRVIK_TRACE_FRAMES", "");
  client::testing::ScopedEnv physics("ORRVIK_TRACE_PHYSICS", nullptr);
  orrvik_core::log::Capture capture;
  auto session = enter();
  // Without a window nothing is configured and the parked label stays.
  EXPECT_EQ(session.present_note, "kept");
  EXPECT_EQ(client.vsync_label, "kept");
  // Disabled mods are named too, and of two listings with one id the later name stays.
  EXPECT_EQ(session.mod_names,
            (std::map<std::string, std::string>{{"a", "Ant"}, {"b", "Bumblebee"}}));
  EXPECT_EQ(session.action_for(Input::key("KeyK")), "engine:jump");
  // The bindings are moved into the session, which can change them; the record is left with an
  // empty set and not a second copy.
  EXPECT_EQ(client.bindings, client::input::Bindings{});
  // An empty frame-log variable names no file: the open fails, with an empty path.
  ASSERT_EQ(among(capture, {"could not open the frame log"}).size(), 1u);
  EXPECT_NE(capture.lines().back().find("path=\"\""), std::string::npos) << capture.lines().back();
  EXPECT_FALSE(session.frame_log);
}

}  // namespace shell_handler_test
