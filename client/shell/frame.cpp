#include "client/shell/frame.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include <imgui.h>

#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/config/paths.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/handover.h"
#include "client/screens/hud.h"
#include "client/shell/handler.h"
#include "client/update/update.h"
#include "core/base/log.h"
#include "server/announce.h"

namespace client {

namespace log = orrvik_core::log;

inline constexpr log::Target kFrameTarget{"client"};

/// The front menu's background colour.
inline constexpr std::array<float, 4> kFrontClear{0.05f, 0.06f, 0.08f, 1.0f};

FrameStart start_frame(platform::GpuSurface& surface, const platform::SurfaceConfig& config,
                       orrvik_core::ErrorSource& fatal) {
  const platform::Acquired got = surface.acquire();
  if (std::holds_alternative<platform::acquire::Frame>(got)) return FrameStart::Draw;
  if (std::holds_alternative<platform::acquire::Timeout>(got) ||
      std::holds_alternative<platform::acquire::Occluded>(got)) {
    return FrameStart::Skip;
  }
  if (std::holds_alternative<platform::acquire::Outdated>(got) ||
      std::holds_alternative<platform::acquire::Lost>(got)) {
    surface.configure(config);
    return FrameStart::Skip;
  }
  fatal = std::make_shared<orrvik_core::TextError>(std::string(kSurfaceRejected));
  return FrameStart::End;
}

float frame_step(std::chrono::steady_clock::time_point last,
                 std::chrono::steady_clock::time_point now) {
  if (now <= last) return 0;
  const float seconds = std::chrono::duration<float>(now - last).count();
  return std::min(seconds, kMaxFrameStep);
}

camera::Controls controls_of(const FrameInput& input) {
  camera::Controls controls;
  controls.look = {input.look.x, input.look.y};
  controls.movement = {input.movement[0], input.movement[1], input.vertical};
  if (input.teleport != Teleport::None) controls.teleport = input.teleport == Teleport::Home;
  controls.sprint = input.sprint;
  controls.sneak = input.sneak;
  controls.jump = input.jump;
  controls.flying = input.fly;
  return controls;
}

FrameInput take_frame_input(Client& client) {
  const Held& held = client.held;
  const auto axis = [](bool plus, bool minus) {
    return static_cast<float>(static_cast<int>(plus) - static_cast<int>(minus));
  };
  FrameInput input;
  input.look = std::exchange(client.look_delta, LookDelta{});
  input.movement[0] = axis(held.forward, held.back);
  input.movement[1] = axis(held.right, held.left);
  input.vertical = axis(held.jump, held.sneak);
  input.teleport = std::exchange(client.teleport, Teleport::None);
  input.sprint = held.sprint;
  input.sneak = held.sneak;
  input.jump = held.jump;
  return input;
}

void warn_unsaved(const std::expected<void, std::string>& saved, std::string_view text) {
  if (!saved) log::warn(kFrameTarget, text, {{"err", saved.error()}});
}

bool carry_out(Client& client, front::Action action, bool open_to_network, const OpenSeams& seams) {
  return std::visit(
      [&](auto& chosen) -> bool {
        using Chosen = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Chosen, front::action::Play>) {
          open(client, chosen.entry, open_to_network, std::nullopt, {}, seams);
        } else if constexpr (std::is_same_v<Chosen, front::action::Create>) {
          create_world(client, chosen.name, chosen.seed, std::move(chosen.options),
                       std::move(chosen.settings), open_to_network, seams);
        } else if constexpr (std::is_same_v<Chosen, front::action::Add>) {
          client.library.add(std::move(chosen.entry));
          save_library(client);
        } else if constexpr (std::is_same_v<Chosen, front::action::Forget>) {
          client.library.forget(chosen.name);
          save_library(client);
        } else if constexpr (std::is_same_v<Chosen, front::action::Quit>) {
          return false;
        }
        return true;
      },
      action);
}

std::unique_ptr<front::Front> make_front(Client& client) {
  if (client.updates == nullptr) client.updates = update::Updates::shared_for_this_client();
  return std::make_unique<front::Front>(
      client.library.world, client.catalogue,
      client.lan_listener ? discovery::Discovery::start() : std::nullopt, client.updates);
}

bool apply_front_slots(Client& client, FrontSlots slots, bool open_to_network,
                       const OpenSeams& seams) {
  if (slots.settings_changed) {
    warn_unsaved(client.config.save(config::settings_file("client.toml")),
                 "could not save the settings");
  }
  if (slots.answered) {
    client.library.set_settings(slots.answered->first, std::move(slots.answered->second));
    warn_unsaved(write_library(client), "could not save a mod's settings for this world");
  }
  if (slots.catalogue) {
    client.catalogue = std::move(*slots.catalogue);
    warn_unsaved(client.catalogue.save(client.data_dir / "mods.toml"),
                 "could not save which mods are on");
  }
  return carry_out(client, std::move(slots.action), open_to_network, seams);
}

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds from `start` to now, on the monotonic clock.
float ms_since(Clock::time_point start) {
  return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

/// Acquires the frame's surface texture at the window's size and the vsync setting.
FrameStart start_surface_frame(Client& client, Surface& surface) {
  return start_frame(*surface.gpu_surface, surface.surface_config(client.config.vsync),
                     client.fatal_error);
}

/// Starts a toolkit frame over the whole window at `zoom` (a point is `zoom` window units; a
/// zoom that is not a positive number counts as 1), with the window input gathered since
/// the last.
void begin_ui(Surface& surface, float zoom, float seconds) {
  if (!(zoom > 0.0f) || !std::isfinite(zoom)) zoom = 1.0f;
  surface.ui_input->new_frame();
  // The window's input layer gave the mouse in window units and the framebuffer scale as
  // pixels per window unit; the toolkit lays out in points, which the painter turns into
  // pixels by that scale.
  ImGui::SetCurrentContext(surface.ui->context());
  ImGuiIO& io = ImGui::GetIO();
  if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
    io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
  }
  const float window_scale = surface.window->scale_factor();
  const float pixels_per_point = (window_scale > 0.0f ? window_scale : 1.0f) * zoom;
  io.DisplayFramebufferScale = ImVec2(pixels_per_point, pixels_per_point);
  surface.ui->begin_frame(static_cast<float>(surface.width) / pixels_per_point,
                          static_cast<float>(surface.height) / pixels_per_point, seconds);
}

/// Ends the toolkit frame and applies its cursor and clipboard requests; answers its draw
/// lists.
const ImDrawData* end_ui(Surface& surface) {
  const ImDrawData* drawn = surface.ui->end_frame();
  surface.ui_input->apply_requests();
  return drawn;
}

/// Paints the toolkit frame's draw lists over the acquired frame.
void paint_ui(Surface& surface, const ImDrawData* drawn) {
  if (drawn != nullptr && surface.painter) {
    surface.painter->paint(*drawn, surface.ui->textures(), {surface.width, surface.height});
  }
}

bool front_frame(Client& client, Surface& surface, front::Front& menu) {
  switch (start_surface_frame(client, surface)) {
    case FrameStart::Draw:
      break;
    case FrameStart::Skip:
      return true;
    case FrameStart::End:
      return false;
  }
  surface.gpu_surface->clear("front", kFrontClear);

  begin_ui(surface, client.config.ui_scale, 0);
  FrontSlots slots;
  draw_front(menu, *surface.ui, client.config, gui::go_mono(), slots);
  const ImDrawData* drawn = end_ui(surface);
  paint_ui(surface, drawn);
  surface.gpu_surface->present();
  handover::report_started();
  return apply_front_slots(client, std::move(slots), menu.open_to_lan);
}

/// Ends the world: the front menu back, the renderer parked, the engine stopped and the
/// cursor free with nothing held.
void leave_world(Client& client, Surface& surface, std::unique_ptr<app::App> session) {
  surface.stage = make_front(client);
  app::Left left = std::move(*session).leave();
  client.config = std::move(left.config);
  client.bindings = std::move(left.bindings);
  client.parked_renderer = ParkedRenderer{.renderer = std::move(left.renderer),
                                          .vsync_label = client.vsync_label,
                                          .render_mode = client.config.render_mode};
  if (auto announcer = std::exchange(client.announcer, nullptr)) announcer->shutdown();
  if (client.server) {
    client.server->shutdown();
    client.server.reset();
  }
  let_go(client, *surface.window);
  client.kept_free.reset();
  if (surface.atlas_texture) {
    surface.ui->textures().release(*surface.atlas_texture);
    surface.atlas_texture.reset();
  }
}

/// The sentence that closed the connection, from the session's last notice.
std::string closing_sentence(const app::App& session) {
  constexpr std::string_view kPrefix = "disconnected: ";
  if (session.notices.empty()) return "the connection ended";
  std::string_view last = session.notices.back();
  if (last.starts_with(kPrefix)) last.remove_prefix(kPrefix.size());
  return std::string(last);
}

/// Meshing the dirty chunks and rebuilding the distant horizon within the frame's budgets.
void remesh_and_build_horizon(app::App& session) {
  session.remesh();
  session.build_horizon();
}

/// The session's camera as the renderer draws from it.
render::View view_of(const app::App& session) {
  return {.position = session.camera,
          .yaw = session.yaw,
          .pitch = session.pitch,
          .fov = session.fov,
          .near = session.clip.near,
          .far = session.clip.far};
}

/// The block atlas the session adopted, registered for item icons in place of the last.
void register_atlas(Surface& surface, const app::App& session) {
  if (surface.atlas_texture) {
    surface.ui->textures().release(*surface.atlas_texture);
    surface.atlas_texture.reset();
  }
  const texture::Image* atlas = session.renderer ? session.renderer->atlas_view() : nullptr;
  if (atlas == nullptr) return;
  surface.atlas_texture = surface.ui->textures().insert(
      "block-atlas", *atlas, {.magnify = gui::Filter::Nearest, .minify = gui::Filter::Nearest});
}

enum Phase : std::size_t { kNet, kRemesh, kAdvance, kAcquire, kWorld, kHud, kPresent };

/// The cursor follows what covers the world: free while a mod dialog, the pause menu or the
/// chat is up, taken when the last of them goes, whichever way it went (a key, "Resume", a
/// dialog closed by its mod), and on a world's first frame, when the window is shown. Only
/// a change acts, so a cursor the window lost with its focus waits for a click.
void follow_screens(Client& client, Surface& surface, app::App& session) {
  const bool keep_free = !session.screens.empty() || session.menu_open || session.chat_open;
  if (client.kept_free == keep_free) return;
  client.kept_free = keep_free;
  keys::Input{client, *surface.window}.hand_over(session, !keep_free);
}

bool world_frame(Client& client, Surface& surface, std::unique_ptr<app::App>& stage) {
  app::App& session = *stage;
  if (client.server) {
    auto& paused = client.server->control()->paused;
    if (paused.load() != session.menu_open) {
      paused.store(session.menu_open);
      log::info(kFrameTarget, session.menu_open ? "embedded server paused" : "embedded server resumed");
    }
    session.paused = session.menu_open;
  }

  if (session.leave_requested) {
    session.leave_requested = false;
    leave_world(client, surface, std::move(stage));
    return true;
  }

  // The mod settings the player answered last frame go with the world before the next.
  if (std::exchange(session.mod_settings_changed, false) && client.world_name) {
    client.library.set_settings(*client.world_name, session.mod_settings.chosen);
    warn_unsaved(write_library(client), "could not save a mod's settings for this world");
  }

  follow_screens(client, surface, session);
  session.tell_opened_dialog();

  const auto now = Clock::now();
  const float dt = frame_step(client.last_frame, now);
  // What the frame really took, for the frame rate the overlay shows; dt is capped.
  const float measured =
      now > client.last_frame ? std::chrono::duration<float>(now - client.last_frame).count() : 0;
  client.last_frame = now;
  app::Timings timings{};

  auto started = Clock::now();
  const FrameStart start = start_surface_frame(client, surface);
  timings[kAcquire] = ms_since(started);
  if (start == FrameStart::End) return false;
  if (start == FrameStart::Skip) {
    session.log_frame(timings, false);
    return true;
  }

  started = Clock::now();
  const bool connected = session.pump_network();
  timings[kNet] = ms_since(started);
  if (!connected) {
    // A connection that ends in a world ends the program as a failure, with its reason.
    client.fatal_error = std::make_shared<orrvik_core::TextError>(closing_sentence(session));
    return false;
  }

  session.play_heard();
  session.play_footsteps();
  if (session.predictor && session.predictor->on_ground != session.was_on_ground) {
    session.was_on_ground = session.predictor->on_ground;
    constexpr std::uint8_t kEffectsBus = 0;  // jumps and landings are world sounds
    session.play_cue(session.was_on_ground ? "engine:land" : "engine:jump", kEffectsBus);
  }
  session.flush_dialog_events();

  started = Clock::now();
  remesh_and_build_horizon(session);
  timings[kRemesh] = ms_since(started);

  started = Clock::now();
  camera::Controls controls = controls_of(take_frame_input(client));
  session.advance(controls, dt, measured);
  if (client.digging) session.dig();
  timings[kAdvance] = ms_since(started);

  started = Clock::now();
  if (session.renderer) {
    session.renderer->render(*surface.gpu_surface, view_of(session), surface.width,
                             surface.height);
  }
  timings[kWorld] = ms_since(started);

  started = Clock::now();
  if (std::exchange(session.atlas_changed, false)) register_atlas(surface, session);
  session.expire_notices();
  begin_ui(surface, session.config.ui_scale, dt);
  const ImVec2 points = ImGui::GetMainViewport()->Size;
  HudFrame hud{.screen = {points.x, points.y},
               .atlas = surface.atlas_texture,
               .debug_lines = {},
               .warnings = session.notices,
               .joined = session.joined};
  if (session.config.debug_overlay) hud.debug_lines = session.hud();
  draw_hud(*surface.ui, session, hud);
  const ImDrawData* drawn = end_ui(surface);
  // "Resume", a chat line sent or cancelled in its field: the interface's own closings
  // reach the cursor in this frame, as the keys' do.
  follow_screens(client, surface, session);

  if (std::exchange(session.settings_changed, false)) {
    config::Config saved = session.config;
    saved.volumes = session.mixer.volumes;
    warn_unsaved(saved.save(config::settings_file("client.toml")),
                 "could not save the volume settings");
  }
  if (std::exchange(session.bindings_changed, false)) {
    warn_unsaved(session.bindings.save(config::settings_file("bindings.toml")),
                 "could not save the key bindings");
  }
  paint_ui(surface, drawn);
  timings[kHud] = ms_since(started);

  started = Clock::now();
  surface.gpu_surface->present();
  timings[kPresent] = ms_since(started);
  handover::report_started();

  session.log_frame(timings, true);
  session.last_timings = timings;
  return true;
}

}  // namespace

bool frame(Client& client) {
  if (!client.surface) return false;
  Surface& surface = *client.surface;
  if (auto* menu = std::get_if<std::unique_ptr<front::Front>>(&surface.stage)) {
    return front_frame(client, surface, **menu);
  }
  return world_frame(client, surface, std::get<std::unique_ptr<app::App>>(surface.stage));
}

}  // namespace client
