#include "client/shell/enter.h"

#include <cstdlib>
#include <utility>

#include "client/platform/window.h"
#include "client/shell/handler.h"
#include "core/base/log.h"

namespace client {

namespace log = orrvik_core::log;

inline constexpr log::Target kEnterTarget{"client"};

app::App start_app(Client& client, net::Connection connection, const RendererFactory& rebuild) {
  ParkedRenderer parked = std::move(*client.parked_renderer);
  client.parked_renderer.reset();

  std::string label = parked.vsync_label;
  if (client.surface) {
    if (parked.render_mode != client.config.render_mode && rebuild) {
      if (auto fresh = rebuild(client.config.render_mode)) {
        parked.renderer = std::move(*fresh);
        parked.render_mode = client.config.render_mode;
      } else {
        log::warn(kEnterTarget, "could not switch draw mode; keeping the last one",
                  {{"err", fresh.error()}});
      }
    }
    Surface& surface = *client.surface;
    surface.gpu_surface->configure(
        {.size = {surface.width, surface.height}, .vsync = client.config.vsync});
    label = platform::vsync_label(client.config.vsync);
  }
  client.vsync_label = label;

  input::Bindings bindings = std::exchange(client.bindings, input::Bindings{});
  return app::App::with_bindings(client.config, std::move(connection), std::move(parked.renderer),
                                 std::move(bindings));
}

std::map<std::string, std::string> mod_names(const launcher::Catalogue& catalogue) {
  std::map<std::string, std::string> names;
  for (const auto& listing : catalogue.listings) names.insert_or_assign(listing.id, listing.name);
  return names;
}

void trace_from_env(const char* variable, const std::function<bool(const std::string&)>& open_file,
                    std::string_view opened, std::string_view failed) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  const std::string path = value;
  if (open_file(path)) {
    log::info(kEnterTarget, opened, {{"path", path}});
  } else {
    log::warn(kEnterTarget, failed, {{"path", path}});
  }
}

}  // namespace client
