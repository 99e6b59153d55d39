/*
 * Turns the event loop's notifications into changes of the client's state. Resuming builds one
 * Surface with its window, GPU objects, toolkit and first stage, and puts it in the client only
 * once every step has worked; until then window events and redraw requests do nothing. A window
 * event is offered to the toolkit, then goes by kind to a resize, the loop's exit, a frame or the
 * key rules of the world. Exiting takes the surface out of the client and closes the session, the
 * announcer and the embedded server in that order.
 */
#include "client/shell/handler.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/front/front.h"
#include "client/gui/toolkit.h"
#include "client/looks/theme.h"
#include "client/platform/sdl.h"
#include "client/shell/enter.h"
#include "client/shell/frame.h"
#include "core/base/log.h"
#include "server/announce.h"

namespace client {

namespace log = orrvik_core::log;

inline constexpr log::Target kHandlerTarget{"client"};

Surface::Surface() = default;
Surface::Surface(Surface&&) noexcept = default;
Surface& Surface::operator=(Surface&&) noexcept = default;

// Members would otherwise be destroyed in reverse order of declaration: the toolkit before the
// input that reads its context, and the window share before the painter and the device. Resetting
// them by hand leaves only empty members for that pass, so a new member that uses one of these
// needs its place here too.
Surface::~Surface() {
  stage = {};
  ui_input.reset();  // its backend reads the toolkit's context
  painter.reset();
  ui.reset();
  gpu_surface.reset();
  gpu = {};
  window.reset();
}

// A step that fails returns at once, and the local pointer then drops the half-made Surface
// through its destructor. The client is first written after the last step that can return an
// error.
std::expected<void, std::string> WindowHandler::make_surface() {
  auto window = platform_.create_window(platform::WindowAttributes{
      .title = std::string(kWindowTitle), .logical_size = kWindowSize, .icon = window_icon()});
  if (!window) return std::unexpected(window.error());

  auto made = std::make_shared<Surface>();
  Surface& surface = *made;
  surface.platform = &platform_;
  surface.window = std::move(*window);
  auto gpu_surface = platform_.create_surface(surface.window);
  if (!gpu_surface) return std::unexpected(gpu_surface.error());
  surface.gpu_surface = std::move(*gpu_surface);
  auto gpu = platform_.open_gpu(*surface.gpu_surface);
  if (!gpu) return std::unexpected(gpu.error());
  surface.gpu = std::move(*gpu);

  const bool vsync = client_.config.vsync;
  // Runs before the renderer is made, which takes its size from the stored width and height.
  surface.resize(surface.window->inner_size(), vsync);
  const std::string label = platform::vsync_label(vsync);
  surface.painter = platform_.create_painter(*surface.gpu_surface);
  auto renderer = platform_.create_renderer(surface.gpu, client_.config.render_mode,
                                            {surface.width, surface.height});
  if (!renderer) return std::unexpected(renderer.error());

  surface.ui = std::make_unique<gui::Toolkit>();
  app::install_fonts(*surface.ui);
  theme::size_secondary_text(*surface.ui);
  // Has to follow the font and text size calls, so that what they set is in place when the looks
  // are kept.
  surface.ui->keep_looks_as_defaults();  // what every theme is worn over
  surface.ui_input = platform_.create_ui_input(surface.window, surface.ui->context());

  client_.vsync_label = label;
  // Parked before the stage is made, so the renderer is already in the client when the session or
  // the menu starts.
  client_.parked_renderer = ParkedRenderer{.renderer = std::move(*renderer),
                                           .vsync_label = label,
                                           .render_mode = client_.config.render_mode};
  // A connection that is waiting skips the front menu. Moving from it does not empty its holder,
  // so the reset is what keeps a later resume from starting a session on a used connection.
  if (client_.pending_connection) {
    net::Connection connection = std::move(*client_.pending_connection);
    client_.pending_connection.reset();
    surface.stage = std::make_unique<app::App>(start_app(client_, std::move(connection)));
  } else {
    surface.stage = make_front(client_);
  }
  log::info(kHandlerTarget, "window open", {{"width", surface.width}, {"height", surface.height}});
  client_.surface = std::move(made);
  return {};
}

// A further resume finds the surface and leaves it and its session alone. After a failure the
// surface stays null, so exiting passes over the session but still stops the announcer and the
// server.
void WindowHandler::resumed(platform::EventLoop& loop) {
  if (client_.surface) return;
  if (auto made = make_surface(); !made) {
    // What was made so far goes with the unfinished Surface.
    client_.fatal_error = std::make_shared<orrvik_core::TextError>(std::move(made).error());
    loop.exit();
  }
}

namespace {

// Null both for the front menu and for an empty session pointer, so callers need a single test.
app::App* world_of(Surface& surface) {
  auto* session = std::get_if<std::unique_ptr<app::App>>(&surface.stage);
  return session != nullptr ? session->get() : nullptr;
}

}  // namespace

// The toolkit is asked before the grab is tested, so it sees the event even while the cursor is
// grabbed; only its claim to keep the event is then ignored.
void WindowHandler::window_event(platform::EventLoop& loop, const platform::WindowEvent& event) {
  if (!client_.surface) return;
  Surface& surface = *client_.surface;
  // With the cursor free the toolkit may keep an event for itself; while it is grabbed
  // every event also reaches the game.
  if (surface.ui_input && surface.ui_input->on_event(event) && !client_.grabbed) return;

  namespace event_kind = platform::event;
  const auto& kind = event.kind;
  if (const auto* resized = std::get_if<event_kind::Resized>(&kind)) {
    surface.resize({resized->width, resized->height}, client_.config.vsync);
    return;
  }
  if (std::holds_alternative<event_kind::CloseRequested>(kind)) {
    // With "session closed" below, it tells a close the loop never saw from a close path
    // that stopped half-way.
    log::info(kHandlerTarget, "window close requested");
    loop.exit();
    return;
  }
  // Key releases may go to another window once focus is lost, which would leave movement flags set
  // and the player walking. Gaining focus does not grab the cursor again; a click into the world
  // does.
  if (const auto* focus = std::get_if<event_kind::Focus>(&kind)) {
    if (focus->gained) return;
    if (app::App* session = world_of(surface)) {
      keys::Input{client_, *surface.window}.release(*session);
    } else {
      let_go(client_, *surface.window);
    }
    return;
  }
  if (std::holds_alternative<event_kind::RedrawRequested>(kind)) {
    if (!frame(client_)) loop.exit();
    return;
  }
  app::App* session = world_of(surface);
  if (session == nullptr) return;  // the front menu: the toolkit already has the event
  const keys::Input in{client_, *surface.window};
  if (const auto* key = std::get_if<event_kind::Key>(&kind)) {
    keys::on_key(in, *session, *key);
  } else if (const auto* button = std::get_if<event_kind::MouseButton>(&kind)) {
    keys::on_button(in, *session, *button);
  } else if (const auto* wheel = std::get_if<event_kind::Wheel>(&kind)) {
    keys::on_wheel(*session, *wheel);
  }
}

// Needs no test for a surface: the rule touches only the client and drops motion while the cursor
// is free.
void WindowHandler::device_event(platform::EventLoop& /*loop*/,
                                 const platform::MouseMotion& motion) {
  keys::on_motion(client_, motion);
}

// Keeps frames coming without input: the request returns as a redraw event, which draws the next
// frame.
void WindowHandler::about_to_wait(platform::EventLoop& /*loop*/) {
  if (client_.surface) client_.surface->window->request_redraw();
}

// Each holder is emptied along the way, so a second call finds nothing to stop. The server goes
// last, so a session in a local world closes while its engine still runs.
void WindowHandler::exiting(platform::EventLoop& /*loop*/) {
  if (std::shared_ptr<Surface> surface = std::exchange(client_.surface, nullptr)) {
    if (auto* session = std::get_if<std::unique_ptr<app::App>>(&surface->stage);
        session != nullptr && *session) {
      // Shutting down leaves the object in place; the reset destroys it while the window and
      // device still exist.
      std::move(**session).shutdown();
      session->reset();
      log::info(kHandlerTarget, "session closed");
    }
    surface.reset();
  }
  if (auto announcer = std::exchange(client_.announcer, nullptr)) {
    announcer->shutdown();
    log::info(kHandlerTarget, "LAN announcer stopped");
  }
  if (client_.server) {
    client_.server->shutdown();
    client_.server.reset();
    log::info(kHandlerTarget, "embedded server stopped");
  }
}

// Success means only that the loop was created; a window that could not be made is reported in the
// client's fatal error. A Surface keeps a pointer to the local platform, so it must be gone before
// this returns.
std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client& client) {
  auto loop = platform::SdlEventLoop::create();
  if (!loop) return std::unexpected(std::make_shared<orrvik_core::TextError>(loop.error()));
  platform::SdlPlatform sdl;
  WindowHandler handler(client, sdl);
  loop->run(handler);
  return {};
}

}  // namespace client
