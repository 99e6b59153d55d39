/*
 * Turns a network connection into a playable session by moving the renderer and key bindings out
 * of the client's state and into the session. The renderer is settled first, then the surface, and
 * only then is the session built, because it takes ownership of the renderer. Leaving a world
 * hands both back to the client, so the next entry finds them there. Mod names and the optional
 * trace files are added to the finished session.
 */
#include "client/shell/enter.h"

#include <cstdlib>
#include <utility>

#include "client/platform/window.h"
#include "client/shell/handler.h"
#include "core/base/log.h"

namespace client {

namespace log = orrvik_core::log;

inline constexpr log::Target kEnterTarget{"client"};

app::App start_app(Client& client, net::Connection connection) {
  ParkedRenderer parked = client.parked_renderer ? std::move(*client.parked_renderer)
                                                 : ParkedRenderer{.renderer = nullptr,
                                                                  .vsync_label = client.vsync_label,
                                                                  .render_mode = {}};
  // Moving out of the optional leaves it engaged around a null renderer, so it is emptied
  // explicitly.
  client.parked_renderer.reset();

  std::string label = parked.vsync_label;
  if (client.surface) {
    Surface& surface = *client.surface;
    if (parked.render_mode != client.config.render_mode && surface.platform != nullptr) {
      auto fresh = surface.platform->create_renderer(surface.gpu.clone(), client.config.render_mode,
                                                     {surface.width, surface.height});
      if (fresh) {
        // The mode is updated only together with the renderer, so after a failed switch the pair
        // still describes the old one and the session starts with it.
        parked.renderer = std::move(*fresh);
        parked.render_mode = client.config.render_mode;
      } else {
        log::warn(kEnterTarget, "could not switch draw mode; keeping the last one",
                  {{"err", fresh.error()}});
      }
    }
    // Done even when the renderer is reused, because the vsync setting may differ from the one
    // last configured.
    surface.gpu_surface->configure(surface.surface_config(client.config.vsync));
    label = platform::vsync_label(client.config.vsync);
  }
  // Leaving the world parks the renderer under this label, which the next entry reads back.
  client.vsync_label = label;

  // The client holds empty bindings while the session runs.
  input::Bindings bindings = std::exchange(client.bindings, input::Bindings{});
  app::App session = app::App::with_bindings(client.config, std::move(connection),
                                             std::move(parked.renderer), std::move(bindings));
  session.present_note = label;
  session.mod_names = mod_names(client.catalogue);
  trace_from_env(
      "ORRVIK_TRACE_FRAMES", [&](const std::string& path) { return session.log_frames_to(path); },
      "logging every frame", "could not open the frame log");
  trace_from_env(
      "ORRVIK_TRACE_PHYSICS",
      [&](const std::string& path) { return session.trace_physics_to(path); },
      "tracing physics per tick", "could not open the physics trace");
  return session;
}

std::map<std::string, std::string> mod_names(const launcher::Catalogue& catalogue) {
  std::map<std::string, std::string> names;
  // Later listings overwrite earlier ones: id "a" named "Old" and then "New" ends up as "New".
  for (const auto& listing : catalogue.listings) names.insert_or_assign(listing.id, listing.name);
  return names;
}

void trace_from_env(const char* variable, const std::function<bool(const std::string&)>& open_file,
                    std::string_view opened, std::string_view failed) {
  const char* value = std::getenv(variable);
  // Only an unset variable is skipped; one set to an empty value still reaches open_file with an
  // empty path.
  if (value == nullptr) return;
  // Copied at once, since a later change to the environment may invalidate the pointer getenv
  // returned.
  const std::string path = value;
  if (open_file(path)) {
    log::info(kEnterTarget, opened, {{"path", path}});
  } else {
    log::warn(kEnterTarget, failed, {{"path", path}});
  }
}

}  // namespace client
